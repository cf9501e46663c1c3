/*
 * Keeps a per-thread count of CoInitializeEx calls and the apartment mode the first call chose; a
 * later call in another mode fails with RPC_E_CHANGED_MODE, and CoUninitialize never drops the
 * count below zero.
 */
#include "win/com.h"

namespace win {
namespace {

struct Apartment {
    int count = 0;
    DWORD mode = COINIT_MULTITHREADED;
};

thread_local Apartment tApartment;

}  // namespace

HRESULT CoInitializeEx(void* /*reserved*/, DWORD coInit) {
    const DWORD mode = coInit & COINIT_APARTMENTTHREADED;
    if (tApartment.count > 0) {
        if (tApartment.mode != mode) {
            return RPC_E_CHANGED_MODE;
        }
        ++tApartment.count;
        return S_FALSE;
    }
    tApartment.mode = mode;
    tApartment.count = 1;
    return S_OK;
}

void CoUninitialize() {
    if (tApartment.count > 0) {
        --tApartment.count;
    }
}

int ComInitCount() {
    return tApartment.count;
}

DWORD ComApartmentMode() {
    return tApartment.mode;
}

}  // namespace win

#pragma once
// The little of COM that the programs use: the apartment of a thread, results, class and interface IDs, and
// reference-counted interface pointers (std::shared_ptr does the counting; releasing is letting go).

#include <array>
#include <cstdint>
#include <memory>

#include "win/types.h"

namespace win {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);

constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t code) {
    return code == 0 ? S_OK : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;

// S_OK for the first initialisation of the thread, S_FALSE for a further one in the same mode (both to be
// balanced by CoUninitialize), RPC_E_CHANGED_MODE when the thread is already in the other mode.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();
// How many initialisations of the calling thread are not yet balanced.
int ComInitCount();
// The mode of the calling thread's apartment (COINIT_APARTMENTTHREADED or COINIT_MULTITHREADED); meaningful
// while ComInitCount() > 0.
DWORD ComApartmentMode();

using CLSID = GUID;
using IID = GUID;

template <class T>
using ComPtr = std::shared_ptr<T>;

inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The base of the interfaces an object hands out by identifier.
class IUnknown {
  public:
    virtual ~IUnknown() = default;
    // The object as the interface `iid` names: S_OK, else E_NOINTERFACE with `object` empty; a null `object`
    // gives E_POINTER.
    virtual HRESULT QueryInterface(const IID& iid, ComPtr<IUnknown>* object) = 0;
};

// QueryInterface typed: `object` holds the interface T on success and is empty otherwise.
template <class T>
HRESULT QueryInterfaceAs(IUnknown& from, const IID& iid, ComPtr<T>* object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    ComPtr<IUnknown> unknown;
    const HRESULT hr = from.QueryInterface(iid, &unknown);
    *object = SUCCEEDED(hr) ? std::dynamic_pointer_cast<T>(unknown) : nullptr;
    return SUCCEEDED(hr) && *object == nullptr ? E_NOINTERFACE : hr;
}

}  // namespace win

#pragma once
// portavo's notification pop-ups.

#include <cstdint>
#include <memory>
#include <string>

#include "core/portavo_window.h"
#include "runtime/sync.h"
#include "vcl/vcl.h"

// A notification pop-up: a borderless window that slides up at the right of the work area and stays until
// the user closes it. Up to three are shown at once, stacked in slots 0 (lowest) to 2. ShowMsgBox is called
// on the instance the entry makes; every notification gets a window of its own.
class TMsgBox : public TPortavoWindow {
  public:
    explicit TMsgBox(vcl::TComponent* AOwner);
    // The slot (0 to 2) that now shows the texts, or -1 when nothing is shown: texts the user closed with the
    // remember flag, the lock busy, or no free slot. Texts already shown give that pop-up's slot.
    int ShowMsgBox(const std::string& MsgStr1, const std::string& MsgStr2, std::uint8_t bRememberClose);
    // The pop-up's identity: a closed slot may be taken by a newer pop-up, so a caller that closes its own
    // later names it by slot and generation.
    struct Identity {
        int slot = -1;
        std::uint64_t generation = 0;
    };
    // The identity of the pop-up now in `slot` (slot -1 when none).
    static Identity InSlot(int slot);
    static TMsgBox* ShownIn(int slot);
    // Closes the pop-up of that identity when it is still shown; false when it is gone (its slot may hold a
    // newer one, which stays).
    static bool CloseShown(const Identity& id);
    // Closes every pop-up and forgets the remembered texts (tests, the end of the program).
    static void CloseAll();

    void Image_CloseMouseMove(vcl::TShiftState Shift, int X, int Y);
    void Image_CloseClick();

    vcl::TPanel* Panel1 = nullptr;
    vcl::TImage* Image_Bar = nullptr;
    vcl::TImage* MsgImage = nullptr;
    vcl::TLabel* Label_Caption = nullptr;
    vcl::TImage* Image_Close = nullptr;
    vcl::TLabel* Label1 = nullptr;
    vcl::TLabel* Label2 = nullptr;
    vcl::TLabel* Label_Time = nullptr;
    std::uint8_t bRememberClose = 0;
    int CloseImageIndex = 0;  // 0 normal, 1 under the mouse

  private:
    void FormShow();
    void FormClose();
};

// The pop-up the program's start makes; it lives until the process ends.
extern TMsgBox* MsgBox;
// Serialises the pop-ups' slots between the user-interface thread and the print watchers; made by the main
// window's creation, it lives until the shutdown.
extern std::unique_ptr<runtime::RecursiveMutex> MsgBoxMutex;

// Notification pop-ups: three slots stacked from the bottom of the work area at its right side; a pop-up
// slides into its slot 2 pixels at a time and stays until the user closes it.
#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include "core/lang_strings.h"
#include "core/main_window.h"
#include "core/msg_box.h"
#include "core/program.h"
#include "runtime/clock.h"
#include "runtime/trace.h"

// The pop-up used only by code outside this file. Each shown pop-up lives in vFm, and MsgBoxMutex
// guards how the slots change; with no mutex, nothing is locked.
TMsgBox* MsgBox = nullptr;
std::unique_ptr<runtime::RecursiveMutex> MsgBoxMutex;

namespace {

constexpr int kSlots = 3;
constexpr int kWidth = 254;
constexpr int kHeight = 204;
// The form's pictures: its title bar, and its close picture as it is and under the mouse (CloseImageList).
constexpr const char* kBarPicture = "POPUP_BAR";
constexpr std::array<const char*, 2> kClosePictures = {"POPUP_CLOSE", "POPUP_CLOSE_HOT"};

struct Slot {
    TMsgBox* box = nullptr;
    std::uint64_t generation = 0;
};
// Slot i holds the pop-up shown at height i above the work area's bottom. Its generation tells
// successive pop-ups of one slot apart, so an Identity taken earlier cannot reach a later pop-up.
std::array<Slot, kSlots> vFm;
// Rises once for each pop-up that reaches its slot; the first gets 1.
std::uint64_t g_generation = 0;
// Pop-ups are made without an owner; closed ones are kept until the program ends.
std::vector<std::unique_ptr<TMsgBox>> g_made;
// Each entry is the two texts of a pop-up joined by a space, which the user closed while it had
// bRememberClose set. The list is made on the first such close and dropped by CloseAll.
std::unique_ptr<std::vector<std::string>> ClosedMsgBoxList;
// One hover flag at namespace level, not one per pop-up; it records whether the close picture
// currently shows its hot form.
std::uint8_t bCloseHover = 0;

// Compares the texts case-insensitively, one byte at a time, after their lengths match: "Abc" and
// "aBC" are equal, "Abc" and "Abcd" are not.
bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// The form's pictures are resources of the program; a build without one shows the bare panel there.
void ShowPicture(vcl::TImage& image, const char* resource) {
    // Any vcl::Exception from loading leaves an empty icon in place of the picture.
    try {
        image.Picture.LoadFromResourceName(resource);
    } catch (const vcl::Exception&) {
        image.Picture = vcl::TIcon();
    }
}

// False until a first remembered close has created the list.
bool Remembered(const std::string& text) {
    return ClosedMsgBoxList && std::any_of(ClosedMsgBoxList->begin(), ClosedMsgBoxList->end(),
                                           [&](const std::string& t) { return SameText(t, text); });
}

// Takes MsgBoxMutex as the pop-ups' own handlers do: testing it, serving messages and sleeping 200 ms between
// tests. No mutex (the program is not started or already ended): nothing to take.
class PolledMsgBoxLock {
  public:
    // Busy mutex: serves pending messages and retries every 200 ms, with no limit on how many
    // times.
    PolledMsgBoxLock() {
        if (!MsgBoxMutex) {
            return;
        }
        while (!MsgBoxMutex->try_lock()) {
            if (vcl::Application != nullptr) {
                vcl::Application->ProcessMessages();
            }
            runtime::Sleep(200);
        }
        // Set only after try_lock succeeded, so the destructor unlocks only what this object took.
        held_ = true;
    }
    ~PolledMsgBoxLock() {
        if (held_) {
            MsgBoxMutex->unlock();
        }
    }
    PolledMsgBoxLock(const PolledMsgBoxLock&) = delete;
    PolledMsgBoxLock& operator=(const PolledMsgBoxLock&) = delete;

  private:
    bool held_ = false;
};

}  // namespace

// The controls are built in code at fixed positions inside the 254 by 204 form, all on Panel1.
TMsgBox::TMsgBox(vcl::TComponent* AOwner) : TPortavoWindow(AOwner, "MsgBox", "TMsgBox") {
    // No frame and no caption bar of the window system: the pop-up draws its own title bar, and its designed
    // size is the whole window, so that it rests on the bottom of the work area.
    BorderStyle = vcl::TFormBorderStyle::bsNone;
    SetBounds(0, 0, kWidth, kHeight);
    Panel1 = vcl::NewControl<vcl::TPanel>(*this, this, "Panel1", 0, 0, kWidth, kHeight);
    Image_Bar = vcl::NewControl<vcl::TImage>(*this, Panel1, "Image_Bar", 3, 2, 249, 22);
    MsgImage = vcl::NewControl<vcl::TImage>(*this, Panel1, "MsgImage", 4, 4, 20, 20);
    Label_Caption = vcl::NewControl<vcl::TLabel>(*this, Panel1, "Label_Caption", 28, 8, 193, 13);
    Label_Caption->Font.Color = vcl::clWhite;
    Image_Close = vcl::NewControl<vcl::TImage>(*this, Panel1, "Image_Close", 228, 6, 16, 16);
    Label1 = vcl::NewControl<vcl::TLabel>(*this, Panel1, "Label1", 16, 40, 221, 57);
    Label1->Font.Color = vcl::RGB(255, 0, 0);
    Label2 = vcl::NewControl<vcl::TLabel>(*this, Panel1, "Label2", 16, 100, 221, 80);
    Label2->Font.Color = vcl::RGB(0, 0, 128);
    Label_Time = vcl::NewControl<vcl::TLabel>(*this, Panel1, "Label_Time", 16, 180, 221, 13);
    Label_Time->Alignment = vcl::TAlignment::taRightJustify;
    Image_Bar->Stretch = true;
    ShowPicture(*Image_Bar, kBarPicture);
    ShowPicture(*MsgImage, "MAINICON");
    ShowPicture(*Image_Close, kClosePictures[0]);
    Image_Close->OnClick = [this](vcl::TObject*) { Image_CloseClick(); };
    Image_Close->OnMouseMove = [this](vcl::TObject*, vcl::TShiftState Shift, int X, int Y) {
        Image_CloseMouseMove(Shift, X, Y);
    };
    OnShow = [this](vcl::TObject*) { FormShow(); };
    OnClose = [this](vcl::TObject*, vcl::TCloseAction&) { FormClose(); };
}

// Returns the slot index, 0 to 2, of the new or already shown pop-up. Returns -1 when the texts
// were remembered as closed, when the mutex is busy, or when all three slots are taken.
int TMsgBox::ShowMsgBox(const std::string& MsgStr1, const std::string& MsgStr2, std::uint8_t remember) {
    // The key has the same form that Image_CloseClick stores: the first text, a space, then the
    // second.
    if (remember != 0 && Remembered(MsgStr1 + " " + MsgStr2)) {
        DebugLog("ShowMsgBox() : User closed the same MsgBox ! MsgStr1 : " + MsgStr1);
        return -1;
    }
    // Does not wait: a busy mutex drops the request with -1.
    if (MsgBoxMutex && !MsgBoxMutex->try_lock()) {
        return -1;
    }
    // Releases the mutex on every return below, including the duplicate and no-free-slot ones.
    struct Unlock {
        ~Unlock() {
            if (MsgBoxMutex) {
                MsgBoxMutex->unlock();
            }
        }
    } unlock;
    for (int i = 0; i < kSlots; ++i) {
        const TMsgBox* shown = vFm[static_cast<std::size_t>(i)].box;
        if (shown != nullptr && SameText(shown->Label1->Caption(), MsgStr1) &&
            SameText(shown->Label2->Caption(), MsgStr2)) {
            DebugLog("ShowMsgBox() : vFm : " + std::to_string(i) + " the same MsgBox exist !");
            return i;
        }
    }
    // The lowest-numbered empty slot is used.
    const auto freeSlot =
        std::find_if(vFm.begin(), vFm.end(), [](const Slot& s) { return s.box == nullptr; });
    if (freeSlot == vFm.end()) {
        DebugLog("ShowMsgBox() : vFm : -1 no more usable MsgBox !");
        return -1;
    }
    const int slot = static_cast<int>(freeSlot - vFm.begin());
    // The pop-up has no owner; g_made keeps it until CloseAll, even after it is closed.
    g_made.push_back(std::make_unique<TMsgBox>(nullptr));
    TMsgBox& box = *g_made.back();
    vcl::TRect work;
    vcl::SystemParametersInfo(vcl::SPI_GETWORKAREA, 0, &work, 0);
    // Right edge 16 pixels in from the work area's width. For a 1920-wide work area starting at 0:
    // 1920 - 254 - 16 = 1650.
    box.SetLeft((work.Right - work.Left) - box.Width() - 16);
    // Starts one slot below its target: slot 0 starts just under the work area's bottom, slot 1
    // where slot 0 ends.
    box.SetTop(work.Bottom - box.Height() * slot);
    box.Label1->SetCaption(MsgStr1);
    box.Label2->SetCaption(MsgStr2);
    box.Label_Time->SetCaption("");
    // The slot is recorded only after the slide, so a close during the slide would find no slot to
    // clear; the close picture stays disabled until then.
    box.Image_Close->SetEnabled(false);
    box.Show();
    // Moves up 2 pixels every 5 ms. With work.Bottom 1040 and slot 1, the top goes from 836 to
    // 632: 102 steps, about half a second.
    while (box.Top() > work.Bottom - (slot + 1) * box.Height()) {
        box.Repaint();
        box.SetTop(box.Top() - 2);
        runtime::Sleep(5);
    }
    box.Image_Close->SetEnabled(true);
    // A new generation is issued here, after the slide, so InSlot sees the pop-up only from now
    // on.
    vFm[static_cast<std::size_t>(slot)] = {&box, ++g_generation};
    box.bRememberClose = remember;
    return slot;
}

// An out-of-range index or an empty slot gives a default Identity.
TMsgBox::Identity TMsgBox::InSlot(int slot) {
    if (slot < 0 || slot >= kSlots || vFm[static_cast<std::size_t>(slot)].box == nullptr) {
        return {};
    }
    return {slot, vFm[static_cast<std::size_t>(slot)].generation};
}

TMsgBox* TMsgBox::ShownIn(int slot) {
    return slot < 0 || slot >= kSlots ? nullptr : vFm[static_cast<std::size_t>(slot)].box;
}

// Closes only when the slot still holds the same generation. For example, an Identity {1, 5} whose
// pop-up was closed and whose slot now holds generation 6 returns false and closes nothing.
bool TMsgBox::CloseShown(const Identity& id) {
    const Identity now = InSlot(id.slot);
    if (now.slot < 0 || now.generation != id.generation) {
        return false;
    }
    vFm[static_cast<std::size_t>(id.slot)].box->Close();
    return true;
}

// Closes every shown pop-up and empties every slot, then destroys all made pop-ups. It also
// forgets the remembered texts and the hover state, so a later ShowMsgBox starts afresh.
void TMsgBox::CloseAll() {
    for (auto& s : vFm) {
        if (s.box != nullptr) {
            s.box->Close();
        }
        s = {};
    }
    g_made.clear();
    ClosedMsgBoxList.reset();
    bCloseHover = 0;
}

// The caption comes from the main window when one exists, else from the program title. Japanese
// text gets charset 128 and size 10 on all three labels; otherwise only the two body labels are
// set to size 8.
void TMsgBox::FormShow() {
    const std::string caption = MainWindow != nullptr ? MainWindow->WindowCaption() : AppTitle.Get();
    SetCaption(caption);
    Label_Caption->SetCaption(caption);
    if (CurrentLanguage.Get() == "Japanese") {
        for (vcl::TLabel* l : {Label_Caption, Label1, Label2}) {
            l->Font.Charset = 128;
            l->Font.Size = 10;
        }
    } else {
        Label1->Font.Size = 8;
        Label2->Font.Size = 8;
    }
}

// Inside means strictly within the picture's inset edges: for a 16 by 16 picture, X and Y from 3
// to 14. The picture is reloaded only when the state flips, not on every move.
void TMsgBox::Image_CloseMouseMove(vcl::TShiftState, int X, int Y) {
    const bool inside = X > 2 && X < Image_Close->Width() - 1 && Y > 2 && Y < Image_Close->Height() - 1;
    if (inside && bCloseHover == 0) {
        CloseImageIndex = 1;
        ShowPicture(*Image_Close, kClosePictures[1]);
        Image_Close->Repaint();
        bCloseHover = 1;
    } else if (!inside && bCloseHover != 0) {
        CloseImageIndex = 0;
        ShowPicture(*Image_Close, kClosePictures[0]);
        Image_Close->Repaint();
        bCloseHover = 0;
    }
}

// With bRememberClose set, the pair of texts is added once (case-insensitively), so a later
// ShowMsgBox with remember set refuses the same texts.
void TMsgBox::Image_CloseClick() {
    if (bRememberClose != 0) {
        if (!ClosedMsgBoxList) {
            ClosedMsgBoxList = std::make_unique<std::vector<std::string>>();
        }
        const std::string text = Label1->Caption() + " " + Label2->Caption();
        if (!Remembered(text)) {
            ClosedMsgBoxList->push_back(text);
        }
    }
    DebugLog("CloseMsgBoxByUser()...............................");
    Close();
}

// Waits for MsgBoxMutex so the slot is not cleared while ShowMsgBox scans or fills the slots. The
// pop-up object itself stays in g_made.
void TMsgBox::FormClose() {
    PolledMsgBoxLock lock;
    for (auto& s : vFm) {
        if (s.box == this) {
            s = {};
        }
    }
}

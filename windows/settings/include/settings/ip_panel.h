#pragma once
// TIPPanel: the program's control for typing an IPv4 address. Four one-line fields of up to three digits,
// separated by dots, that take digits only, check each field against 0..255 (1..255 for the first) as the
// user types, move the caret between the fields as one address field would, and report every key to the
// owner through the panel's click, with bEnterPressed telling whether it was Enter.

#include <string>

#include "vcl/vcl.h"

class TIPPanel : public vcl::TPanel {
  public:
    explicit TIPPanel(vcl::TComponent* AOwner, std::string AName = {});

    std::string KindName() const override { return "IPPanel"; }

    vcl::TEdit* Memo1 = nullptr;
    vcl::TEdit* Memo2 = nullptr;
    vcl::TEdit* Memo3 = nullptr;
    vcl::TEdit* Memo4 = nullptr;
    bool bEnterPressed = false;

    // The four fields joined with "."; an empty first field reads "1", an empty other field "0".
    std::string GetIPStr() const;
    // "": every field emptied; exactly four dot-separated parts: part n into field n (then checked as typed
    // text is); anything else changes nothing.
    void SetIPStr(const std::string& text);
    std::string IPStr() const { return GetIPStr(); }
    // The text of field n (1..4); "" for any other n.
    std::string GetMemoText(int n) const;
    // Enables or disables the four fields; the panel itself stays as it is.
    void SetEnabled(bool e) override;
    void SetFontColor(vcl::TColor color);
    vcl::TColor FontColor() const;
    // Focuses the first field (the way the focus enters the control).
    void FocusFirst();

    void MemoOnKeyDown(vcl::TObject* Sender, vcl::WORD& Key, vcl::TShiftState Shift);
    void MemoOnKeyPress(vcl::TObject* Sender, char& Key);
    void MemoOnChange(vcl::TObject* Sender);
    void MemoOnExit(vcl::TObject* Sender);

  private:
    vcl::TEdit* Field(int n) const;
    int FieldNumber(const vcl::TObject* Sender) const;  // 1..4 by the field's name; 0 for none
    void FocusField(int n, bool selectAll);
    bool bUpdating = false;
    bool checking_ = false;  // the field check's own writes are not checked again
};

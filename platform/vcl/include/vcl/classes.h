#pragma once
// The base of the headless widget model: components with owners, events, the library's exception class,
// string lists, points and rectangles, and the integer types of window messages.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vcl {

using HWND = std::uint32_t;   // 0: no window
using HICON = std::uint32_t;  // 0: no icon
using UINT = unsigned int;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using TColor = std::uint32_t;  // 0x00BBGGRR

constexpr TColor RGB(int r, int g, int b) {
    return static_cast<TColor>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
inline constexpr TColor clBlack = RGB(0, 0, 0);
inline constexpr TColor clWhite = RGB(255, 255, 255);
inline constexpr TColor clWindow = clWhite;
inline constexpr TColor clWindowText = clBlack;
inline constexpr TColor clInfoBk = RGB(255, 255, 225);   // the system's hint background
inline constexpr TColor clBtnFace = RGB(240, 240, 240);  // the face of dialogs, panels and buttons

// Mouse cursors of a control; the model only keeps which one is set.
enum class TCursor { crDefault, crHourGlass, crAppStart, crSizeAll };

struct TPoint {
    int X = 0;
    int Y = 0;
    bool operator==(const TPoint&) const = default;
};

struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    bool operator==(const TRect&) const = default;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool Contains(TPoint p) const { return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom; }
};

// The library's exception class; handlers of the product catch it by this type.
class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};
class EInvalidOperation : public Exception {
    using Exception::Exception;
};
class EResNotFound : public Exception {
    using Exception::Exception;
};

class TObject {
  public:
    TObject() = default;
    virtual ~TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// A component belongs to its owner, which destroys what it owns in reverse order of creation. Components are
// made through Own<T>() of their owner (or held by value); the returned pointer never owns.
class TComponent : public TObject {
  public:
    explicit TComponent(TComponent* AOwner = nullptr, std::string AName = {});
    ~TComponent() override;

    std::string Name;
    int Tag = 0;

    TComponent* Owner() const { return owner_; }
    std::size_t ComponentCount() const { return owned_.size(); }
    TComponent* Components(std::size_t i) const { return i < owned_.size() ? owned_[i].get() : nullptr; }
    // The owned component of that name (exact), or nullptr.
    TComponent* FindComponent(std::string_view name) const;

    template <class T, class... Args>
    T* Own(Args&&... args) {
        auto made = std::make_unique<T>(this, std::forward<Args>(args)...);
        T* raw = made.get();
        owned_.push_back(std::move(made));
        return raw;
    }

  private:
    TComponent* owner_ = nullptr;
    std::vector<std::unique_ptr<TComponent>> owned_;
};

// A list of texts with the members the product uses.
class TStrings {
  public:
    int Count() const { return static_cast<int>(items_.size()); }
    int Add(std::string s);
    void Clear() { items_.clear(); }
    void Delete(int index);
    // Out-of-range reads give an empty text; they never touch memory outside the list.
    std::string operator[](int index) const;
    int IndexOf(std::string_view s) const;
    // Lines joined with CR LF after each, as the library gives them.
    std::string Text() const;
    const std::vector<std::string>& Items() const { return items_; }

  private:
    std::vector<std::string> items_;
};

}  // namespace vcl

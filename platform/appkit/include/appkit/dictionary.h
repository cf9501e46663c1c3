#pragma once
// A dictionary with fixed text keys whose values are texts or numbers: the records that the Mac utility's
// stores, trees and tables hold. Items of an outline or a table are shared references to them, so a row
// stays the same item for as long as its record lives.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace appkit {

class Dictionary {
  public:
    using Value = std::variant<std::string, std::int64_t>;

    void Set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }
    void SetNumber(std::string key, std::int64_t value) { values_[std::move(key)] = value; }
    bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
    // The text under `key`: a number as decimal text, "" when the key is missing.
    std::string Text(std::string_view key) const;
    // The number under `key`: a text read as decimal, 0 when missing or not a number.
    std::int64_t Number(std::string_view key) const;
    const std::map<std::string, Value, std::less<>>& Values() const { return values_; }

  private:
    std::map<std::string, Value, std::less<>> values_;
};

using DictionaryRef = std::shared_ptr<Dictionary>;

}  // namespace appkit

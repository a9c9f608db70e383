// Expected failures travel as values: a function that can fail returns Result<T>
// (a value or an Error) or Status (nothing or an Error). Exceptions from libraries
// are caught at the module edge and turned into an Error's text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quolva {

// A failure. `text` is what the program shows and logs.
struct Error {
  std::string text;
  // The exchange's own error code when the exchange refused the request (-1013 for a
  // filter failure); for other failures a small number the function's contract names;
  // 0 when there is none.
  int code = 0;
  int http_status = 0;     // HTTP status of the reply; 0 when there was no reply
  int retry_after_s = -1;  // Retry-After of a 429/418 reply; -1 when absent
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design
  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct Done {};
using Status = Result<Done>;

inline Status ok_status() { return Done{}; }

}  // namespace quolva

// error: the one error type of the daemon. Errors are values: every fallible function returns
// error::Result<T>. An error has a technical text for the log and, when the end user is meant to
// see it, a code from the daemon's FM_E_ table and one sentence (it is then "coded"). Errors
// chain: a wrapping error keeps the error it wraps as its cause.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace error {

class [[nodiscard]] Error {
 public:
  // A technical error. Text() is `text`, then ": " and the cause's text when there is a cause.
  static Error Plain(std::string text);
  // A system error: `errnum` with its description as text (for example "No such file or
  // directory"). Callers usually Wrap it with what they were doing.
  static Error Sys(int errnum);
  // A coded error: `code` is an FM_E_ code, `message` one sentence for the end user. Its text is
  // code + ": " + message; the cause is not part of the text unless WithCauseInText is set.
  static Error Coded(std::string code, std::string message);

  // Returns a plain error "context: <this error's text>" whose cause is this error.
  Error Wrap(std::string context) &&;
  Error Wrap(std::string context) const&;

  // Builders, used right after construction.
  Error&& WithCause(Error cause) &&;
  Error&& WithCauseInText() &&;             // a coded error whose text also shows its cause
  Error&& WithKind(std::string kind) &&;    // a fixed identity callers can test for with Is()
  Error&& WithDetail(std::string key, std::string value) &&;
  // Replaces the error's own technical text, for a coded error whose log text is not
  // code + ": " + message. Code and message are unchanged.
  Error&& WithText(std::string text) &&;

  // The technical text for the log, with the cause chain as this error's rules include it.
  std::string Text() const;
  // The whole chain, every link's own text joined by " <- " (for debugging and tests).
  std::string Chain() const;

  const std::string& Code() const { return code_; }          // empty for a plain error
  const std::string& Message() const { return message_; }    // empty for a plain error
  bool IsCoded() const { return !code_.empty(); }
  int Errno() const { return errno_; }                       // 0 unless made by Sys
  const std::string& Kind() const { return kind_; }
  // A named detail attached with WithDetail, or empty.
  std::string_view Detail(std::string_view key) const;
  const Error* Cause() const { return cause_.get(); }

  // The outermost coded error of the chain (this one included), or nullptr.
  const Error* FirstCoded() const;
  // The first errno found along the chain, or 0.
  int FindErrno() const;
  // The first error of the chain with this kind, or nullptr.
  const Error* Find(std::string_view kind) const;
  bool Is(std::string_view kind) const { return Find(kind) != nullptr; }

 private:
  Error() = default;

  std::string code_;
  std::string message_;
  std::string text_;  // own text, without the cause
  std::string kind_;
  std::string detailKey_;
  std::string detailValue_;
  int errno_ = 0;
  bool causeInText_ = false;
  std::shared_ptr<const Error> cause_;
};

// A result or an error. A struct rather than an alias so that it is [[nodiscard]] with GCC 12.
template <class T>
struct [[nodiscard]] Result : std::expected<T, Error> {
  using std::expected<T, Error>::expected;
  // NOLINTNEXTLINE(google-explicit-constructor): lets `return Error::Plain(...)` read naturally
  Result(Error e) : std::expected<T, Error>(std::unexpected<Error>(std::move(e))) {}
};

template <>
struct [[nodiscard]] Result<void> : std::expected<void, Error> {
  using std::expected<void, Error>::expected;
  Result(Error e) : std::expected<void, Error>(std::unexpected<Error>(std::move(e))) {}
};

// The success value of Result<void>.
inline Result<void> Ok() { return {}; }

// Go-style quoting used throughout the error texts (%q): double quotes, with backslash escapes
// for quotes, backslashes and bytes that are not printable ASCII. Valid UTF-8 above ASCII is
// kept as it is.
std::string Quote(std::string_view s);

// strerror as a std::string, thread-safe.
std::string ErrnoText(int errnum);

}  // namespace error

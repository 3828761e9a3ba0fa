// Failures as values: every operation of the agent returns its value or an error that says
// what kind of failure it is; no exception crosses a module boundary.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace korvane {

// What kind of failure an error is, for the caller that decides what follows from it (the
// command families choose their status codes by it).
enum class ErrorKind {
    Failed,        // the operation did not succeed; the message says why
    NotFound,      // what the operation was asked to act on does not exist
    WorkerFailed,  // the worker process itself failed: nothing is known of what it did
    Unreachable,   // the peer could not be reached at all
    Exists,        // what the operation would create is there already, and was left as it was
};

// An error is its message text and its kind; each layer that adds context prefixes the text and
// keeps the kind.
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Failed;

    Error wrap(std::string_view context) const {
        return Error{std::string(context) + ": " + message, kind};
    }
};

// What a caught exception says, for the boundary that turns it into an error: what() of a
// standard exception ("std::bad_alloc"), else "unknown exception". The text lives in the
// exception object (or is static): copy it before caught goes.
inline const char* exceptionWhat(const std::exception_ptr& caught) noexcept {
    try {
        std::rethrow_exception(caught);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The same as a string; building it may itself throw std::bad_alloc, so call it inside a try
// block.
inline std::string exceptionText(const std::exception_ptr& caught) { return exceptionWhat(caught); }

// Absent on success.
using MaybeError = std::optional<Error>;

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

}  // namespace korvane

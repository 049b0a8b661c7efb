#pragma once
// Errors are values: an operation returns its result or its error. Exceptions never cross
// modules.
//
// The error is a short text (the system's own error texts, such as "core_exited" or
// "network:{}") unless a module chooses a type of its own for callers that branch on the
// kind of failure (Result<Subscription, SubError>); such a type is turned into the
// system's text where it leaves that module's callers.

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ombrel {

// An error text. Constructed explicitly so that a std::string result can never be
// mistaken for an error.
struct Error {
    std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

namespace result_detail {
// What error() shows: the text of an Error, the whole value of any other error type.
template <class E>
const E& shown(const E& error) {
    return error;
}
inline const std::string& shown(const Error& error) { return error.text; }
}  // namespace result_detail

template <class T, class E = Error>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<T, E>, "a value and its error need distinct types");

  public:
    using value_type = T;
    using error_type = E;

    // Like std::expected: a default value, where the value type has one.
    Result()
        requires std::is_default_constructible_v<T>
        : v_(std::in_place_index<0>) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The error: its text for Error, the value itself for a module's own error type.
    decltype(auto) error() const {
        assert(!ok());
        return result_detail::shown(std::get<1>(v_));
    }
    E take_error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    decltype(auto) error() const {
        assert(!ok());
        return result_detail::shown(*error_);
    }
    E take_error() && {
        assert(!ok());
        return std::move(*error_);
    }

  private:
    std::optional<E> error_;
};

}  // namespace ombrel

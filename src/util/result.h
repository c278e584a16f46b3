#pragma once
// A value or an error text: the return type at module borders, matching the
// command surface's "value or error text" convention.

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace util {

struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : m_v(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { assert(ok()); return std::get<0>(m_v); }
    const T& value() const& { assert(ok()); return std::get<0>(m_v); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const std::string& error() const { assert(!ok()); return std::get<1>(m_v).message; }
    Error take_error() && { return std::get<1>(std::move(m_v)); }
    T value_or(T fallback) const { return ok() ? std::get<0>(m_v) : std::move(fallback); }

private:
    std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : m_err(std::move(e.message)) {}
    bool ok() const { return !m_err.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { assert(!ok()); return *m_err; }
    Error take_error() && { return Error{std::move(*m_err)}; }

private:
    std::optional<std::string> m_err;
};

using Status = Result<void>;
inline Status ok() { return {}; }

}  // namespace util

// Returns the error of an expression that yields a Result from the enclosing
// function (whose return type is any Result).
#define TRY_STATUS(expr)                                              \
    do {                                                              \
        auto try_status_result_ = (expr);                             \
        if (!try_status_result_.ok())                                 \
            return std::move(try_status_result_).take_error();        \
    } while (0)

// Binds the value of a Result expression to `decl`, or returns its error.
#define TRY_ASSIGN_CAT2_(a, b) a##b
#define TRY_ASSIGN_CAT_(a, b) TRY_ASSIGN_CAT2_(a, b)
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL_(decl, expr, TRY_ASSIGN_CAT_(try_assign_tmp_, __LINE__))
#define TRY_ASSIGN_IMPL_(decl, expr, tmp)                             \
    auto tmp = (expr);                                                \
    if (!tmp.ok()) return std::move(tmp).take_error();                \
    decl = std::move(tmp).value()

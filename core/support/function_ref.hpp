// FunctionRef: a non-owning reference to something callable with a given
// signature, for callbacks that a function calls before it returns (walking
// lines, visiting values) without a template in every caller's header.
//
// It holds a pointer to the callable and one to a typed trampoline, so the
// callable must outlive the call it is passed to; it is never stored. Copying
// is cheap. Header-only; as thread-safe as the callable it refers to.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tallyforge::support {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // Implicit on purpose, so that a lambda passes where a FunctionRef is
  // expected. A temporary lambda is fine as an argument: it lives until the
  // call returns. A const callable is refused rather than cast.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           !std::is_const_v<std::remove_reference_t<F>> &&
           std::is_invocable_r_v<R, std::remove_reference_t<F>&, Args...>) FunctionRef(F&& callable)
  noexcept  // NOLINT(google-explicit-constructor)
      : m_callable(std::addressof(callable)), m_call(&call<std::remove_reference_t<F>>) {}

  R operator()(Args... args) const { return m_call(m_callable, std::forward<Args>(args)...); }

 private:
  template <class F>
  static R call(void* callable, Args... args) {
    return (*static_cast<F*>(callable))(std::forward<Args>(args)...);
  }

  void* m_callable;
  R (*m_call)(void*, Args...);
};

}  // namespace tallyforge::support

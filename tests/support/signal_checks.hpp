#pragma once
// Compile-time questions about a signal's types, for static_assert in tests: whether a send with these
// arguments, or a connect of this handler, is well-formed.
#include "quellis/signals.hpp"

#include <memory>
#include <type_traits>
#include <utility>

namespace quellis::testing {

template <class S, class... A>
concept can_send = requires(std::remove_reference_t<S> &signal, A &&...args) {
    signal.send(std::forward<A>(args)...);
};

template <class S, class F>
concept can_connect = requires(std::remove_reference_t<S> &signal, F handler) {
    signal.connect(HandlerKey(nullptr, "check"), handler, std::weak_ptr<const void>{});
};

template <class S, class C, class M>
concept can_connect_member = requires(std::remove_reference_t<S> &signal, C *object, M method) {
    signal.connect(object, method);
};

} // namespace quellis::testing

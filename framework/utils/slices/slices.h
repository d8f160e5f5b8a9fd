// Element-wise mapping of lists: the converters and the route logic turn
// backend lists into API lists with Into.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel::slices {

// Maps `in` element by element through `f`, in order. An empty input gives
// an absent list (written null in JSON) and `f` is not called; otherwise the
// result is reserved at once and never grows while it is filled.
template <class In, class F>
auto Into(const In& in, F&& f) -> std::optional<
    std::vector<std::decay_t<std::invoke_result_t<F&, decltype(*std::begin(in))>>>> {
  using Out = std::decay_t<std::invoke_result_t<F&, decltype(*std::begin(in))>>;
  if (std::empty(in)) return std::nullopt;
  std::vector<Out> out;
  out.reserve(std::size(in));
  for (const auto& e : in) out.push_back(f(e));
  return out;
}

}  // namespace qel::slices

#pragma once
// Function nodes: node types whose behaviour is one plain, fallible function from input
// values to output values. One definition class exists per function shape (parameter and
// result types); it holds the function as a plain pointer, so every node type whose
// function has that shape shares the definition's identity and its executor code.
//
// Three shapes:
// - plain: `Result<R> f(const A&...)`, where each `A` is a value type (one input of its
//   data type) or `core::Array<T>` (one input of T's scalar type with container array), and
//   `R` is one value type or a `std::tuple` of them (one output per element);
// - folding: `Result<T> f(const T&, const T&)` over two inputs and a variable-count rest
//   pin (default count 0), applied left to right;
// - collecting: `Result<T> f(std::span<const T* const>)` over two inputs and a
//   variable-count rest pin (default count 2), called once with every input.
//
// Executors read `const T&` straight from the activation's input slots and move their
// results into the output slots; scalar inputs and outputs never allocate.
//
// A node registered with its function as a template argument (`register_fn<&f>`) builds an
// executor whose body is bound at compile time: an activation is then one indirect call
// (the executor's) with the body inlined. Registered with a function pointer value, the
// executor calls through the stored pointer.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/type_info.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-toolbox/signature.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::node {

namespace fn_detail {

using exec_graph_toolbox::signature::PinType;

// The data type of a compiled value type; an unregistered type stops the program.
[[nodiscard]] DataTypeId data_type_or_stop(const registry::Registry& registry, const core::TypeInfo& type);
// The pin of a list parameter of element type `element` (container array).
[[nodiscard]] PinType list_pin(const registry::Registry& registry, const core::TypeInfo& element);
// The variable-count pin of a rest parameter of element type `element`.
[[nodiscard]] PinType rest_pin(const registry::Registry& registry, const core::TypeInfo& element,
                               std::uint32_t default_count);

// How a parameter type becomes a pin: a value type is a plain pin, an array form a list pin.
template <class A>
struct ParamForm {
    using element = A;
    static constexpr bool is_list = false;
};
template <class E>
struct ParamForm<std::vector<E>> {
    using element = E;
    static constexpr bool is_list = true;
};
template <>
struct ParamForm<std::vector<core::BoolCell>> {
    using element = bool;
    static constexpr bool is_list = true;
};

template <class A>
PinType param_pin(const registry::Registry& registry) {
    using Form = ParamForm<A>;
    if constexpr (Form::is_list) {
        return list_pin(registry, core::type_of<typename Form::element>());
    } else {
        return PinType::from_data_type(data_type_or_stop(registry, core::type_of<A>()));
    }
}

// The result types: one value or the elements of a tuple.
template <class R>
struct Results {
    using list = std::tuple<R>;
    static constexpr bool is_tuple = false;
};
template <class... R>
struct Results<std::tuple<R...>> {
    using list = std::tuple<R...>;
    static constexpr bool is_tuple = true;
};

template <class R>
void append_outputs(const registry::Registry& registry, Signature& signature) {
    [&]<class... O>(std::type_identity<std::tuple<O...>>) {
        (signature.output(data_type_or_stop(registry, core::type_of<O>())), ...);
    }(std::type_identity<typename Results<R>::list>{});
}

// Stores each result in output order; the first failed store ends the activation.
template <class R>
support::Result<void> store_results(const graph::ExecContext& ctx, R&& result) {
    using Plain = std::remove_cvref_t<R>;
    if constexpr (Results<Plain>::is_tuple) {
        support::Result<void> out;
        [&]<std::size_t... J>(std::index_sequence<J...>) {
            ((out = ctx.set_output(J, core::Value::make(std::move(std::get<J>(result))))).has_value() && ...);
        }(std::make_index_sequence<std::tuple_size_v<Plain>>{});
        return out;
    } else {
        return ctx.set_output(0, core::Value::make(std::move(result)));
    }
}

// Input `i` as an `A` when it is present and of that type, else nullptr. The hot path: the
// executors fall back to `read_input_as` only to name the failure.
template <class A>
[[nodiscard]] inline const A* input_if(core::InputRefs inputs, std::size_t i) noexcept {
    return i < inputs.size() ? inputs[i].template get_if<A>() : nullptr;
}

// The failure of reading input `i` as `A`; called only after `input_if` found none.
template <class A>
[[nodiscard]] support::Unexpected input_error(core::InputRefs inputs, std::size_t i) {
    auto read = core::read_input_as<A>(inputs, i);
    return std::unexpected(read ? support::Error("invalid input type") : std::move(read.error()));
}

// The types whose executors get a kernel: stored inline, no allocation on the success path.
template <class T>
inline constexpr bool fast_scalar_v =
    std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> || std::is_same_v<T, bool>;

// Reads input `I` as `A`, or keeps the read's error and reports false.
template <std::size_t I, class A, class Args>
bool read_param(core::InputRefs inputs, Args& args, support::Error& error) {
    auto read = core::read_input_as<A>(inputs, I);
    if (!read) {
        error = std::move(read.error());
        return false;
    }
    std::get<I>(args) = *read;
    return true;
}

}  // namespace fn_detail

// How an executor reaches its body: through a stored pointer, or bound at compile time.
template <class Fn>
struct PointerCall {
    Fn fn;
    template <class... X>
    decltype(auto) operator()(X&&... args) const {
        return fn(std::forward<X>(args)...);
    }
};
template <auto F>
struct FixedCall {
    template <class... X>
    decltype(auto) operator()(X&&... args) const {
        return F(std::forward<X>(args)...);
    }
};

// The executor of a plain function: reads every input in pin order, calls the function,
// stores its results in output order.
template <class Call, class R, class... A>
class FunctionExecutorOf final : public SyncClosure {
public:
    // `code`: the engine operation the function is, if any.
    explicit FunctionExecutorOf(Call fn, FastCode::Op code = FastCode::Op::None) noexcept : fn_(fn), code_(code) {}

    support::Result<void> call(graph::ExecContext& ctx) const override {
        const core::InputRefs inputs = ctx.inputs();
        std::tuple<const A*...> args{};
        const bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (((std::get<I>(args) = fn_detail::input_if<A>(inputs, I)) != nullptr) && ...);
        }(std::index_sequence_for<A...>{});
        if (!read) return first_error(inputs);
        support::Result<R> result = std::apply([this](const A*... p) { return fn_(*p...); }, args);
        if (!result) return std::unexpected(std::move(result.error()));
        return fn_detail::store_results(ctx, std::move(*result));
    }

    [[nodiscard]] FastKernel fast_kernel() const noexcept override {
        if constexpr (has_kernel) return &fast;
        return nullptr;
    }
    [[nodiscard]] FastCode fast_code() const noexcept override { return FastCode{code_}; }
    [[nodiscard]] bool value_function() const noexcept override { return true; }

private:
    static constexpr bool has_kernel = fn_detail::fast_scalar_v<R> && (fn_detail::fast_scalar_v<A> && ...);

    static std::uint32_t fast(const SyncClosure& self, const FastFrame& f) {
        if constexpr (has_kernel) {
            if (f.input_count < sizeof...(A) || f.output_count == 0) return fast_declined;
            std::tuple<const A*...> args{};
            const bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
                return (((std::get<I>(args) = f.inputs[I]->template get_if<A>()) != nullptr) && ...);
            }(std::index_sequence_for<A...>{});
            if (!read) return fast_declined;
            const auto& me = static_cast<const FunctionExecutorOf&>(self);
            support::Result<R> result = std::apply([&me](const A*... p) { return me.fn_(*p...); }, args);
            if (!result) [[unlikely]] {
                *f.error = std::move(result.error());
                return fast_failed;
            }
            f.outputs[0].set_inline(*result);
            return 0;
        } else {
            static_cast<void>(self);
            static_cast<void>(f);
            return fast_declined;
        }
    }

    // The failure of the first input, in pin order, that cannot be read.
    static support::Unexpected first_error(core::InputRefs inputs) {
        std::tuple<const A*...> args{};
        support::Error error("invalid input type");
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            static_cast<void>((fn_detail::read_param<I, A>(inputs, args, error) && ...));
        }(std::index_sequence_for<A...>{});
        return std::unexpected(std::move(error));
    }

    Call fn_;
    FastCode::Op code_;
};

template <class R, class... A>
using FunctionExecutor = FunctionExecutorOf<PointerCall<support::Result<R> (*)(const A&...)>, R, A...>;

// The executor of a folding function over `n` inputs: acc = f(in0, in1), then
// acc = f(acc, in_i) for each further input, left to right.
template <class Call, class T>
class FoldExecutorOf final : public SyncClosure {
public:
    // `code`: the engine operation the function is over two inputs, if any.
    FoldExecutorOf(Call fn, std::size_t n, FastCode::Op code = FastCode::Op::None) noexcept
        : fn_(fn), n_(n), code_(code) {}

    support::Result<void> call(graph::ExecContext& ctx) const override {
        const core::InputRefs inputs = ctx.inputs();
        const T* a = fn_detail::input_if<T>(inputs, 0);
        if (a == nullptr) return fn_detail::input_error<T>(inputs, 0);
        const T* b = fn_detail::input_if<T>(inputs, 1);
        if (b == nullptr) return fn_detail::input_error<T>(inputs, 1);
        support::Result<T> acc = fn_(*a, *b);
        if (!acc) return std::unexpected(std::move(acc.error()));
        for (std::size_t i = 2; i < n_; ++i) {
            const T* x = fn_detail::input_if<T>(inputs, i);
            if (x == nullptr) return fn_detail::input_error<T>(inputs, i);
            support::Result<T> next = fn_(*acc, *x);
            if (!next) return std::unexpected(std::move(next.error()));
            *acc = std::move(*next);
        }
        return ctx.set_output(0, core::Value::make(std::move(*acc)));
    }

    [[nodiscard]] std::size_t input_count() const noexcept { return n_; }

    [[nodiscard]] FastKernel fast_kernel() const noexcept override {
        if constexpr (fn_detail::fast_scalar_v<T>) return &fast;
        return nullptr;
    }
    [[nodiscard]] FastCode fast_code() const noexcept override {
        return n_ == 2 ? FastCode{code_} : FastCode{};
    }
    [[nodiscard]] bool value_function() const noexcept override { return true; }

private:
    static std::uint32_t fast(const SyncClosure& self, const FastFrame& f) {
        const auto& me = static_cast<const FoldExecutorOf&>(self);
        const std::size_t n = me.n_;
        if (n < 2 || f.input_count < n || f.output_count == 0) return fast_declined;
        for (std::size_t i = 0; i < n; ++i)
            if (!f.inputs[i]->template is<T>()) return fast_declined;
        support::Result<T> acc = me.fn_(f.inputs[0]->template get<T>(), f.inputs[1]->template get<T>());
        for (std::size_t i = 2; acc && i < n; ++i) acc = me.fn_(*acc, f.inputs[i]->template get<T>());
        if (!acc) [[unlikely]] {
            *f.error = std::move(acc.error());
            return fast_failed;
        }
        if constexpr (core::stored_inline_v<T>)
            f.outputs[0].set_inline(*acc);
        else
            f.outputs[0] = core::Value::make(std::move(*acc));
        return 0;
    }

    Call fn_;
    std::size_t n_;
    FastCode::Op code_;
};

template <class T>
using FoldExecutor = FoldExecutorOf<PointerCall<support::Result<T> (*)(const T&, const T&)>, T>;

// The executor of a collecting function: one call with references to all `n` inputs in
// input order. Up to `inline_refs` references live on the stack.
template <class Call, class T>
class CollectExecutorOf final : public SyncClosure {
public:
    static constexpr std::size_t inline_refs = 8;
    // `code`: the engine operation the function is, if any (over all its inputs).
    CollectExecutorOf(Call fn, std::size_t n, FastCode::Op code = FastCode::Op::None) noexcept
        : fn_(fn), n_(n), code_(code) {}

    support::Result<void> call(graph::ExecContext& ctx) const override {
        std::array<const T*, inline_refs> local{};
        std::vector<const T*> spill;
        std::span<const T*> refs;
        if (n_ <= inline_refs) {
            refs = std::span<const T*>(local.data(), n_);
        } else {
            spill.resize(n_);
            refs = std::span<const T*>(spill);
        }
        const core::InputRefs inputs = ctx.inputs();
        for (std::size_t i = 0; i < n_; ++i) {
            refs[i] = fn_detail::input_if<T>(inputs, i);
            if (refs[i] == nullptr) return fn_detail::input_error<T>(inputs, i);
        }
        support::Result<T> result = fn_(std::span<const T* const>(refs.data(), refs.size()));
        if (!result) return std::unexpected(std::move(result.error()));
        return ctx.set_output(0, core::Value::make(std::move(*result)));
    }

    [[nodiscard]] std::size_t input_count() const noexcept { return n_; }

    [[nodiscard]] FastKernel fast_kernel() const noexcept override { return &fast; }
    [[nodiscard]] FastCode fast_code() const noexcept override {
        return FastCode{code_};
    }
    [[nodiscard]] bool value_function() const noexcept override { return true; }

private:
    // Up to `inline_refs` inputs, all of type T.
    static std::uint32_t fast(const SyncClosure& self, const FastFrame& f) {
        const auto& me = static_cast<const CollectExecutorOf&>(self);
        const std::size_t n = me.n_;
        if (n > inline_refs || f.input_count < n || f.output_count == 0) return fast_declined;
        std::array<const T*, inline_refs> refs{};
        for (std::size_t i = 0; i < n; ++i) {
            refs[i] = f.inputs[i]->template get_if<T>();
            if (refs[i] == nullptr) return fast_declined;
        }
        support::Result<T> result = me.fn_(std::span<const T* const>(refs.data(), n));
        if (!result) [[unlikely]] {
            *f.error = std::move(result.error());
            return fast_failed;
        }
        f.outputs[0] = core::Value::make(std::move(*result));
        return 0;
    }

    Call fn_;
    std::size_t n_;
    FastCode::Op code_;
};

template <class T>
using CollectExecutor = CollectExecutorOf<PointerCall<support::Result<T> (*)(std::span<const T* const>)>, T>;

// Makes the executor of a node whose body is bound at compile time, for a node instance
// with `inputs` data inputs.
using BindExecutor = std::shared_ptr<const SyncClosure> (*)(std::size_t inputs);

// The definition of every node type whose function is `Result<R>(const A&...)`.
template <class R, class... A>
class FunctionNode final : public DefinitionBase<FunctionNode<R, A...>> {
public:
    using Fn = support::Result<R> (*)(const A&...);
    explicit FunctionNode(Fn fn, BindExecutor bind = nullptr) noexcept : fn_(fn), bind_(bind) {}

    // Looks every type up each time: nothing is cached.
    [[nodiscard]] Signature signature(const registry::Registry& registry) const override {
        Signature out;
        (out.input_pin(fn_detail::param_pin<A>(registry)), ...);
        fn_detail::append_outputs<R>(registry, out);
        return out;
    }
    [[nodiscard]] NodeExecutor build(const BuildContext& ctx) const override {
        if (bind_ != nullptr) return NodeExecutor::sync(bind_(ctx.inputs.size()));
        return NodeExecutor::sync(std::make_shared<const FunctionExecutor<R, A...>>(PointerCall<Fn>{fn_}));
    }
    [[nodiscard]] Fn function() const noexcept { return fn_; }

private:
    Fn fn_;
    BindExecutor bind_;
};

// The definition of every folding node type over `T`.
template <class T>
class FoldNode final : public DefinitionBase<FoldNode<T>> {
public:
    using Fn = support::Result<T> (*)(const T&, const T&);
    explicit FoldNode(Fn fn, BindExecutor bind = nullptr) noexcept : fn_(fn), bind_(bind) {}

    [[nodiscard]] Signature signature(const registry::Registry& registry) const override {
        const DataTypeId t = fn_detail::data_type_or_stop(registry, core::type_of<T>());
        Signature out;
        out.input(t).input(t).input_pin(fn_detail::rest_pin(registry, core::type_of<T>(), 0));
        out.output(t);
        return out;
    }
    [[nodiscard]] NodeExecutor build(const BuildContext& ctx) const override {
        if (bind_ != nullptr) return NodeExecutor::sync(bind_(ctx.inputs.size()));
        return NodeExecutor::sync(std::make_shared<const FoldExecutor<T>>(PointerCall<Fn>{fn_}, ctx.inputs.size()));
    }

private:
    Fn fn_;
    BindExecutor bind_;
};

// The definition of every collecting node type over `T`.
template <class T>
class CollectNode final : public DefinitionBase<CollectNode<T>> {
public:
    using Fn = support::Result<T> (*)(std::span<const T* const>);
    explicit CollectNode(Fn fn, BindExecutor bind = nullptr) noexcept : fn_(fn), bind_(bind) {}

    [[nodiscard]] Signature signature(const registry::Registry& registry) const override {
        const DataTypeId t = fn_detail::data_type_or_stop(registry, core::type_of<T>());
        Signature out;
        out.input(t).input(t).input_pin(fn_detail::rest_pin(registry, core::type_of<T>(), 2));
        out.output(t);
        return out;
    }
    [[nodiscard]] NodeExecutor build(const BuildContext& ctx) const override {
        if (bind_ != nullptr) return NodeExecutor::sync(bind_(ctx.inputs.size()));
        return NodeExecutor::sync(
            std::make_shared<const CollectExecutor<T>>(PointerCall<Fn>{fn_}, ctx.inputs.size()));
    }

private:
    Fn fn_;
    BindExecutor bind_;
};

// Registers `name` as a function node type of `fn`; gives back its docs to fill in.
// The types are looked up when the signature is first asked for, not here.
template <class R, class... A>
auto& register_fn(registry::Registry& registry, std::string_view name, support::Result<R> (*fn)(const A&...)) {
    return registry.register_node_value(name, std::make_shared<const FunctionNode<R, A...>>(fn));
}
template <class T>
auto& register_fold_fn(registry::Registry& registry, std::string_view name,
                       support::Result<T> (*fn)(const T&, const T&)) {
    return registry.register_node_value(name, std::make_shared<const FoldNode<T>>(fn));
}
template <class T>
auto& register_collect_fn(registry::Registry& registry, std::string_view name,
                          support::Result<T> (*fn)(std::span<const T* const>)) {
    return registry.register_node_value(name, std::make_shared<const CollectNode<T>>(fn));
}

namespace fn_detail {

template <class Fn>
struct FixedShape;

// Plain functions: one stateless executor shared by every node instance.
template <class R, class... A>
struct FixedShape<support::Result<R> (*)(const A&...)> {
    template <auto F, FastCode::Op Code = FastCode::Op::None>
    static std::shared_ptr<const SyncClosure> bind(std::size_t) {
        static const std::shared_ptr<const SyncClosure> shared =
            std::make_shared<const FunctionExecutorOf<FixedCall<F>, R, A...>>(FixedCall<F>{}, Code);
        return shared;
    }
    template <auto F, FastCode::Op Code = FastCode::Op::None>
    static auto definition() {
        return std::make_shared<const FunctionNode<R, A...>>(F, &bind<F, Code>);
    }
};

template <class Fn>
struct FoldShape;
template <class T>
struct FoldShape<support::Result<T> (*)(const T&, const T&)> {
    template <auto F, FastCode::Op Code = FastCode::Op::None>
    static std::shared_ptr<const SyncClosure> bind(std::size_t inputs) {
        return std::make_shared<const FoldExecutorOf<FixedCall<F>, T>>(FixedCall<F>{}, inputs, Code);
    }
    template <auto F, FastCode::Op Code = FastCode::Op::None>
    static auto definition() {
        return std::make_shared<const FoldNode<T>>(F, &bind<F, Code>);
    }
};

template <class Fn>
struct CollectShape;
template <class T>
struct CollectShape<support::Result<T> (*)(std::span<const T* const>)> {
    template <auto F, FastCode::Op Code = FastCode::Op::None>
    static std::shared_ptr<const SyncClosure> bind(std::size_t inputs) {
        return std::make_shared<const CollectExecutorOf<FixedCall<F>, T>>(FixedCall<F>{}, inputs, Code);
    }
    template <auto F, FastCode::Op Code = FastCode::Op::None>
    static auto definition() {
        return std::make_shared<const CollectNode<T>>(F, &bind<F, Code>);
    }
};

}  // namespace fn_detail

// The same registrations with the body bound at compile time: `register_fn<&body>(r, name)`.
// The node type is the same as with the pointer (same definition class and identity).
// `Code`: the engine operation that `F` is, if any (see `FastCode`).
template <auto F, FastCode::Op Code = FastCode::Op::None>
auto& register_fn(registry::Registry& registry, std::string_view name) {
    return registry.register_node_value(name, fn_detail::FixedShape<decltype(F)>::template definition<F, Code>());
}

// `Code`: the engine operation that `F` is over two inputs, if any (see `FastCode`).
template <auto F, FastCode::Op Code = FastCode::Op::None>
auto& register_fold_fn(registry::Registry& registry, std::string_view name) {
    return registry.register_node_value(name, fn_detail::FoldShape<decltype(F)>::template definition<F, Code>());
}
template <auto F, FastCode::Op Code = FastCode::Op::None>
auto& register_collect_fn(registry::Registry& registry, std::string_view name) {
    return registry.register_node_value(name,
                                        fn_detail::CollectShape<decltype(F)>::template definition<F, Code>());
}

}  // namespace exec_graph_runner::node

/*
 * Each list macro takes the name of another macro and applies it to its types one by one, so a
 * source file picks a group and an action, as in EGR_SCALAR_ELEMENT_TYPES(EGR_INSTANTIATE_FORMS).
 * That pairing emits explicit instantiation definitions of TypeInfoOf and OpsOf for the type, its
 * Option and its Array, six per element type. The static members of both templates must be defined
 * before the expansion, which is why users include reflect_impl.hpp as well.
 */
#pragma once
// The element types of the core catalogue, in one list that drives every explicit
// instantiation of the per-type families. Each has a single, optional and array form.

#include <cstdint>
#include <string>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/task_id.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"

// The entries have no separator between them, so X must expand to something complete, with its own
// semicolons.
#define EGR_SCALAR_ELEMENT_TYPES(X)                                                                          \
    X(bool) X(std::uint8_t) X(std::int8_t) X(std::uint16_t) X(std::int16_t) X(std::uint32_t) X(std::int32_t) \
        X(std::uint64_t) X(std::int64_t) X(::exec_graph_runner::core::u128) X(::exec_graph_runner::core::i128) \
            X(float) X(double)

// The leading :: makes a name resolve the same way wherever the list is expanded. A type added
// here reaches reflect_types_other.cpp without an edit there.
#define EGR_OTHER_ELEMENT_TYPES(X)                                                                            \
    X(std::string) X(::exec_graph_runner::core::Text) X(::exec_graph_runner::core::Uuid)                      \
        X(::exec_graph_runner::nodes::variables2::VarName) X(::exec_graph_runner::nodes::json::JsonValue)      \
            X(::exec_graph_connector::nodes::task::TaskId)

#define EGR_GEOM_ELEMENT_TYPES(X)                                                                             \
    X(::exec_graph_runner::geom::types::Vec2) X(::exec_graph_runner::geom::types::Vec3)                       \
        X(::exec_graph_runner::geom::types::Vec4) X(::exec_graph_runner::geom::types::Bivec2)                 \
            X(::exec_graph_runner::geom::types::Bivec3) X(::exec_graph_runner::geom::types::Rotor2)           \
                X(::exec_graph_runner::geom::types::Rotor3)

// Joins the 13 scalar, 6 other and 7 geometry types, 26 in all. Don't expand it with
// EGR_INSTANTIATE_FORMS beside the per-group expansions: a program may hold only one explicit
// instantiation definition of a given specialisation.
#define EGR_ELEMENT_TYPES(X) EGR_SCALAR_ELEMENT_TYPES(X) EGR_OTHER_ELEMENT_TYPES(X) EGR_GEOM_ELEMENT_TYPES(X)

// The descriptor and table of one type.
#define EGR_INSTANTIATE_TYPE(T)                                  \
    template struct ::exec_graph_runner::core::TypeInfoOf<T>;  \
    template struct ::exec_graph_runner::core::OpsOf<T>;

// Of its three forms.
#define EGR_INSTANTIATE_FORMS(T)                                  \
    EGR_INSTANTIATE_TYPE(T)                                       \
    EGR_INSTANTIATE_TYPE(::exec_graph_runner::core::Option<T>)    \
    EGR_INSTANTIATE_TYPE(::exec_graph_runner::core::Array<T>)

/*
 * Translates QoS policies between the optional fields of `QosPolicies` and a CycloneDDS QoS
 * object. to_dds_qos calls a setter only for a policy that is present, and from_dds_qos fills a
 * field only when the matching getter reports the policy, so "unset" survives in both directions.
 * Durations pass through to_duration and from_duration, which pair an empty value with
 * DDS_INFINITY. with_ros2_defaults is a separate step that a caller applies before the conversion
 * if it wants the ROS 2 profile.
 */
#include "plugin-ros2/dds/qos.hpp"

#include <dds/dds.h>

#include <cmath>
#include <limits>

namespace plugin_ros2::dds {

namespace t = types;

namespace {

// Seconds to nanoseconds: empty, NaN and anything beyond the range are infinite, a negative
// duration is zero.
dds_duration_t to_duration(const t::QoSDuration& d) {
    // NaN has to be caught first: it fails both comparisons below and would reach the integer
    // cast, which is undefined for it.
    if (!d.value || std::isnan(*d.value)) return DDS_INFINITY;
    const double ns = *d.value * 1e9;
    if (ns <= 0) return 0;
    // As a double the largest int64 rounds up to 2^63, so >= catches the first value that no
    // longer fits the cast.
    if (ns >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return DDS_INFINITY;
    // The cast drops fractions: 0.1 s gives 100000000 ns, while a positive duration below one
    // nanosecond becomes 0.
    return static_cast<dds_duration_t>(ns);
}

t::QoSDuration from_duration(dds_duration_t d) {
    // Without this test an infinite duration would come back as a finite one of about 9.2e9
    // seconds.
    if (d == DDS_INFINITY) return {};
    return t::QoSDuration{static_cast<double>(d) / 1e9};
}

}  // namespace

// A policy is filled in as a whole, not field by field: a reliable policy whose blocking time is
// empty counts as set, so it stays infinite and does not get the 0.1 s.
t::QosPolicies with_ros2_defaults(t::QosPolicies q) {
    if (!q.reliability) q.reliability = t::ReliabilityReliable{t::QoSDuration{0.1}};
    if (!q.durability) q.durability = t::Durability::Volatile;
    if (!q.history) q.history = t::HistoryKeepLast{10};
    return q;
}

void QosDeleter::operator()(dds_qos* qos) const noexcept { dds_delete_qos(qos); }

QosPtr to_dds_qos(const t::QosPolicies& q) {
    QosPtr out(dds_create_qos());
    dds_qos_t* o = out.get();
    // The enum casts here and in from_dds_qos carry the number over unchanged, so the enumerators
    // in `types` must keep the same values as their CycloneDDS counterparts.
    if (q.durability) dds_qset_durability(o, static_cast<dds_durability_kind_t>(*q.durability));
    if (q.presentation)
        dds_qset_presentation(o, static_cast<dds_presentation_access_scope_kind_t>(q.presentation->access_scope),
                              q.presentation->coherent_access, q.presentation->ordered_access);
    if (q.deadline) dds_qset_deadline(o, to_duration(q.deadline->duration));
    if (q.latency_budget) dds_qset_latency_budget(o, to_duration(q.latency_budget->duration));
    if (q.ownership) {
        // Strength has a meaning only under exclusive ownership, so the shared branch leaves it
        // unset.
        if (const auto* e = std::get_if<t::OwnershipExclusive>(&*q.ownership)) {
            dds_qset_ownership(o, DDS_OWNERSHIP_EXCLUSIVE);
            dds_qset_ownership_strength(o, e->strength);
        } else {
            dds_qset_ownership(o, DDS_OWNERSHIP_SHARED);
        }
    }
    if (q.liveliness)
        dds_qset_liveliness(o, static_cast<dds_liveliness_kind_t>(q.liveliness->kind),
                            to_duration(q.liveliness->lease_duration));
    if (q.time_based_filter) dds_qset_time_based_filter(o, to_duration(q.time_based_filter->minimum_separation));
    if (q.reliability) {
        if (const auto* r = std::get_if<t::ReliabilityReliable>(&*q.reliability))
            dds_qset_reliability(o, DDS_RELIABILITY_RELIABLE, to_duration(r->max_blocking_time));
        else
            dds_qset_reliability(o, DDS_RELIABILITY_BEST_EFFORT, 0);
    }
    if (q.destination_order)
        dds_qset_destination_order(o, static_cast<dds_destination_order_kind_t>(*q.destination_order));
    // Keep-all has no depth of its own and passes DDS_LENGTH_UNLIMITED; from_dds_qos drops that
    // depth again when it reads the kind back.
    if (q.history) {
        if (const auto* k = std::get_if<t::HistoryKeepLast>(&*q.history))
            dds_qset_history(o, DDS_HISTORY_KEEP_LAST, k->depth);
        else
            dds_qset_history(o, DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED);
    }
    if (q.resource_limits)
        dds_qset_resource_limits(o, q.resource_limits->max_samples, q.resource_limits->max_instances,
                                 q.resource_limits->max_samples_per_instance);
    if (q.lifespan) dds_qset_lifespan(o, to_duration(q.lifespan->duration));
    return out;
}

t::QosPolicies from_dds_qos(const dds_qos_t* o) {
    t::QosPolicies q;
    // A null object is treated like one without policies and gives an empty `QosPolicies`.
    if (o == nullptr) return q;
    // `d` and `n` are scratch variables reused by several getters. Each value must be copied into
    // `q` before the next getter overwrites it, and used only if its own getter succeeded.
    dds_duration_t d = 0;
    std::int32_t n = 0;
    if (dds_durability_kind_t k; dds_qget_durability(o, &k)) q.durability = static_cast<t::Durability>(k);
    {
        dds_presentation_access_scope_kind_t scope;
        bool coherent = false, ordered = false;
        if (dds_qget_presentation(o, &scope, &coherent, &ordered))
            q.presentation = t::Presentation{static_cast<t::PresentationAccessScope>(scope), coherent, ordered};
    }
    if (dds_qget_deadline(o, &d)) q.deadline = t::Deadline{from_duration(d)};
    if (dds_qget_latency_budget(o, &d)) q.latency_budget = t::LatencyBudget{from_duration(d)};
    if (dds_ownership_kind_t k; dds_qget_ownership(o, &k)) {
        if (k == DDS_OWNERSHIP_EXCLUSIVE) {
            // DDS keeps strength as a policy of its own, so it can be absent while ownership is
            // exclusive; 0 is the DDS default.
            if (!dds_qget_ownership_strength(o, &n)) n = 0;
            q.ownership = t::OwnershipExclusive{n};
        } else {
            q.ownership = t::OwnershipShared{};
        }
    }
    if (dds_liveliness_kind_t k; dds_qget_liveliness(o, &k, &d))
        q.liveliness = t::Liveliness{static_cast<t::LivelinessKind>(k), from_duration(d)};
    if (dds_qget_time_based_filter(o, &d)) q.time_based_filter = t::TimeBasedFilter{from_duration(d)};
    // The getter also delivers a blocking time for best effort, which has no field for it on our
    // side, so only the reliable branch keeps `d`.
    if (dds_reliability_kind_t k; dds_qget_reliability(o, &k, &d)) {
        if (k == DDS_RELIABILITY_RELIABLE)
            q.reliability = t::ReliabilityReliable{from_duration(d)};
        else
            q.reliability = t::ReliabilityBestEffort{};
    }
    if (dds_destination_order_kind_t k; dds_qget_destination_order(o, &k))
        q.destination_order = static_cast<t::DestinationOrder>(k);
    if (dds_history_kind_t k; dds_qget_history(o, &k, &n)) {
        if (k == DDS_HISTORY_KEEP_LAST)
            q.history = t::HistoryKeepLast{n};
        else
            q.history = t::HistoryKeepAll{};
    }
    {
        std::int32_t samples = 0, instances = 0, per_instance = 0;
        if (dds_qget_resource_limits(o, &samples, &instances, &per_instance))
            q.resource_limits = t::ResourceLimits{samples, instances, per_instance};
    }
    if (dds_qget_lifespan(o, &d)) q.lifespan = t::Lifespan{from_duration(d)};
    return q;
}

}  // namespace plugin_ros2::dds

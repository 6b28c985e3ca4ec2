#pragma once
// A JSON tree made piece by piece, with the calls of `Writer` (write.hpp): a record's writer
// written once, as a template over its output, makes the record's tree and its text alike,
// keys in the same order and numbers of the same kinds (a float that is not finite is null).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace support::json {

class TreeWriter {
public:
    TreeWriter& null();
    TreeWriter& boolean(bool value);
    TreeWriter& u64(std::uint64_t value);
    TreeWriter& i64(std::int64_t value);
    TreeWriter& f64(double value);
    TreeWriter& string(std::string_view text);
    TreeWriter& value(const boost::json::value& tree);

    TreeWriter& begin_array();
    TreeWriter& end_array();
    TreeWriter& begin_object();
    TreeWriter& end_object();
    TreeWriter& key(std::string_view key);

    // The one top-level value written (every container closed); the writer is empty after.
    [[nodiscard]] boost::json::value take();

private:
    void put(boost::json::value v);

    struct Open {
        boost::json::value container;
        std::string key;  // an object's key waiting for its value
    };
    std::vector<Open> open_;
    boost::json::value done_;
};

}  // namespace support::json

// The first entry of raw configuration entries read into its record: once per change of the entries, and a failed
// read failing again at every access until they change.
#include "quellis/hub_plugin_interface/keyed_configs.hpp"

#include "quellis/errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {
namespace keyed_configs_test {

using namespace quellis;

namespace {

// Counts its reads; an entry whose "value" is not an integer is a TypeError.
struct CountedRecord {
    static inline int reads = 0;
    int value = -1;

    static CountedRecord from_json(const Json &entry) {
        ++reads;
        const Json &v = entry.at("value");
        if (!v.is_number_integer())
            throw TypeError("CountedRecord.value: expected an integer");
        return CountedRecord{v.get<int>()};
    }
};

} // namespace

TEST(FirstRecordConfigs, ReadsTheFirstEntryOncePerChange) {
    CountedRecord::reads = 0;
    FirstRecordConfigs<CountedRecord> configs;
    auto entries = [](std::initializer_list<std::pair<const char *, Json>> items) {
        KeyedConfigs<Json> out;
        for (const auto &[id, value] : items)
            out.put(id, Json{{"value", value}});
        return out;
    };
    struct Step {
        const char *what;
        std::function<void()> change; // empty: access only
        int value;                    // of the first record; 0: a TypeError
        int reads;                    // in total after the access
    };
    const Step steps[] = {
        {"no entries: the defaults, nothing read", {}, -1, 0},
        {"an entry put",
         [&] {
             configs.put("a", Json{{"value", 1}});
         },
         1, 1},
        {"read again", {}, 1, 1},
        {"a second entry put: read anew, still the first",
         [&] {
             configs.put("b", Json{{"value", 2}});
         },
         1, 2},
        {"the first replaced in place",
         [&] {
             configs.put("a", Json{{"value", 3}});
         },
         3, 3},
        {"assigned a new map",
         [&] {
             configs = entries({{"c", 4}});
         },
         4, 4},
        {"an entry that cannot be read",
         [&] {
             configs = entries({{"d", "four"}});
         },
         0, 5},
        {"the same error again, without a read", {}, 0, 5},
        {"emptied: the defaults", [&] { configs = KeyedConfigs<Json>{}; }, -1, 5},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.change)
            step.change();
        if (step.value == 0) {
            EXPECT_THROW((void)configs.first_record(), TypeError);
        } else {
            EXPECT_EQ(configs.first_record().value, step.value);
        }
        EXPECT_EQ(CountedRecord::reads, step.reads);
    }
}

TEST(FirstRecordConfigs, ComparesAndListsLikeItsEntries) {
    FirstRecordConfigs<CountedRecord> configs;
    configs.put("a", Json{{"value", 1}});
    configs.put("b", Json{{"value", 2}});
    KeyedConfigs<Json> same;
    same.put("b", Json{{"value", 2}});
    same.put("a", Json{{"value", 1}});
    EXPECT_TRUE(configs == same);
    EXPECT_EQ(configs.keys(), (std::vector<std::string>{"a", "b"}));
}

} // namespace keyed_configs_test
} // namespace

/*
 * Checks how the device's YAML configuration becomes a record of three strings. decodeDeviceConfig
 * returns either the record or an error that names a position, and the two tables cover one
 * outcome each.
 */
#include <gtest/gtest.h>

#include "runtime/device_config.hpp"

using namespace korvane;

// Values keep their written text, so 0012 keeps its zeros and 1.50 its last digit. A plain null or
// ~ becomes empty, while a quoted "null" stays text. Keys match by case, unknown ones are ignored,
// and only the first document counts.
TEST(DeviceConfig, ReadsLiteralScalarText) {
    struct Case {
        const char* yaml;
        ConfigInfo want;
    } cases[] = {
        {"assetcode: 0012\ndevicetype: gw\nmqtturl: tcp://h:1883\n", {"0012", "gw", "tcp://h:1883"}},
        {"assetcode: true\ndevicetype: 1.50\n", {"true", "1.50", ""}},
        {"assetcode: \"null\"\nmqtturl: ':1883'\n", {"null", "", ":1883"}},
        {"assetcode: ~\ndevicetype: null\nmqtturl:\n", {"", "", ""}},
        {"assetCode: upper\nAssetCode: x\nlocation: lab\n", {"", "", ""}},
        {"", {"", "", ""}},
        {"# only a comment\n", {"", "", ""}},
        {"assetcode: a/b\n---\nassetcode: second\n", {"a/b", "", ""}},
        {"assetcode: 'quoted '\n", {"quoted ", "", ""}},
    };
    for (const auto& c : cases) {
        auto got = decodeDeviceConfig(c.yaml);
        ASSERT_TRUE(got.ok()) << c.yaml << got.error().message;
        EXPECT_EQ(got->AssetCode, c.want.AssetCode) << c.yaml;
        EXPECT_EQ(got->DeviceType, c.want.DeviceType) << c.yaml;
        EXPECT_EQ(got->MqttUrl, c.want.MqttUrl) << c.yaml;
    }
}

TEST(DeviceConfig, RejectsWhatIsNotTheRecord) {
    struct Case {
        const char* yaml;
        // Positions count from 1 and point at the offending node: in "mqtturl: {a: 1}" the brace
        // is column 10. For a repeated key it is the second one.
        const char* want;  // the error text, which names line and column
    } cases[] = {
        {"assetcode:\n  - a\n  - b\n", "yaml: line 2, column 3: cannot read a sequence as the text of \"assetcode\""},
        {"mqtturl: {a: 1}\n", "yaml: line 1, column 10: cannot read a mapping as the text of \"mqtturl\""},
        {"assetcode: a\nassetcode: b\n", "yaml: line 2, column 1: mapping key \"assetcode\" already defined"},
        {"- a\n- b\n", "yaml: line 1, column 1: the top level is a sequence, not a mapping"},
        {"just text\n", "yaml: line 1, column 1: the top level is a scalar, not a mapping"},
    };
    for (const auto& c : cases) {
        auto got = decodeDeviceConfig(c.yaml);
        ASSERT_FALSE(got.ok()) << c.yaml;
        EXPECT_EQ(got.error().message, c.want);
    }
    auto malformed = decodeDeviceConfig("assetcode: [a\n");
    ASSERT_FALSE(malformed.ok());
    // Only the prefix is fixed for malformed YAML; rfind with position 0 tests for it at the
    // start.
    EXPECT_EQ(malformed.error().message.rfind("yaml: line ", 0), 0u) << malformed.error().message;
}

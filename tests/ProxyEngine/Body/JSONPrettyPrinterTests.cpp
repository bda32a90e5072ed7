#include <gtest/gtest.h>

#include "ProxyEngine/Body/JSONPrettyPrinter.hpp"

namespace vyre {
namespace {

using JSONPrettyPrinter::prettyPrint;

TEST(JSONPrettyPrinter, SortsKeysIndentsAndEscapesSlashes) {
    EXPECT_EQ(prettyPrint(R"({"b":1,"a":"x/y"})"), "{\n  \"a\" : \"x\\/y\",\n  \"b\" : 1\n}");
    EXPECT_EQ(prettyPrint(" \r\n[1,{\"z\":null,\"y\":[true,\"\u00e9\"]}]\n"),
              "[\n  1,\n  {\n    \"y\" : [\n      true,\n      \"\u00e9\"\n    ],\n    \"z\" : null\n  }\n]");
    // The same input in any member order gives the same text.
    EXPECT_EQ(prettyPrint(R"({"a":{"d":4,"c":3},"b":[]})"), prettyPrint(R"({"b":[],"a":{"c":3,"d":4}})"));
}

TEST(JSONPrettyPrinter, OnlyObjectsAndArrays) {
    for (const char* text : {"42", "\"text\"", "true", "null", "", "   ", "{", "[1,]", "{\"a\":1} trailing",
                             "<html></html>", "\xff[]"}) {
        EXPECT_EQ(prettyPrint(text), std::nullopt) << text;
        EXPECT_FALSE(JSONPrettyPrinter::isJSONContainer(text)) << text;
    }
    EXPECT_TRUE(JSONPrettyPrinter::isJSONContainer("[]"));
    EXPECT_TRUE(JSONPrettyPrinter::isJSONContainer(" {} "));
}

}  // namespace
}  // namespace vyre

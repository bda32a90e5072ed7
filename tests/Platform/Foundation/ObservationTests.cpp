#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Observation.hpp"

using namespace vyre;

namespace {

struct Model {
    enum Property { name, headers, count };
    ObservationRegistrar registrar;
    std::string nameValue;
    std::vector<std::pair<std::string, std::string>> headersValue;

    void setName(std::string v) { assignObserved(registrar, Property::name, nameValue, std::move(v)); }
    void setHeaders(std::vector<std::pair<std::string, std::string>> v) {
        assignObservedAlways(registrar, Property::headers, headersValue, std::move(v));
    }
};

}  // namespace

TEST(ObservationTest, EquatablePropertyNotifiesOnlyOnChange) {
    Model m;
    int calls = 0;
    auto token = m.registrar.observe(Model::name, [&](int) { ++calls; });
    m.setName("a");
    m.setName("a");
    m.setName("b");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(m.nameValue, "b");
}

TEST(ObservationTest, AlwaysPropertyNotifiesOnEverySet) {
    Model m;
    int calls = 0;
    auto token = m.registrar.observe(Model::headers, [&](int) { ++calls; });
    m.setHeaders({{"a", "1"}});
    m.setHeaders({{"a", "1"}});
    EXPECT_EQ(calls, 2);
}

TEST(ObservationTest, ObserversArePerPropertyOrAny) {
    Model m;
    std::vector<int> any;
    int nameCalls = 0;
    auto t1 = m.registrar.observe(ObservationRegistrar::kAnyProperty, [&](int p) { any.push_back(p); });
    auto t2 = m.registrar.observe(Model::name, [&](int) { ++nameCalls; });
    m.setHeaders({});
    m.setName("x");
    EXPECT_EQ(any, (std::vector<int>{Model::headers, Model::name}));
    EXPECT_EQ(nameCalls, 1);
}

TEST(ObservationTest, TokenEndsObservationEvenFromInsideACallback) {
    Model m;
    int calls = 0;
    ObservationToken token;
    token = m.registrar.observe(Model::name, [&](int) {
        ++calls;
        token.cancel();
    });
    m.setName("a");
    m.setName("b");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m.registrar.observerCount(), 0u);

    {
        auto scoped = m.registrar.observe(Model::name, [&](int) { ++calls; });
    }
    m.setName("c");
    EXPECT_EQ(calls, 1);
}

TEST(ObservationTest, CopiesDoNotShareObservers) {
    Model m;
    int calls = 0;
    auto token = m.registrar.observe(Model::name, [&](int) { ++calls; });
    Model copy = m;
    copy.setName("z");
    EXPECT_EQ(calls, 0);
    // A token may outlive the object it observes.
    auto owned = std::make_unique<Model>();
    auto late = owned->registrar.observe(Model::name, [](int) {});
    owned.reset();
    late.cancel();
}

// A call keeps telling the observers it began with: one added while telling
// hears only later changes, one cancelled while telling is still told this
// once. Observers of other properties are not told.
TEST(ObservationTest, ObserversChangedWhileTellingTakeEffectFromTheNextChange) {
    Model m;
    std::vector<std::string> told;
    ObservationToken added;
    bool adding = true;
    ObservationToken second;
    auto other = m.registrar.observe(Model::headers, [&](int) { told.push_back("headers"); });
    auto first = m.registrar.observe(Model::name, [&](int) {
        told.push_back("first");
        if (std::exchange(adding, false)) added = m.registrar.observe(Model::name, [&](int) { told.push_back("added"); });
        second.cancel();
    });
    second = m.registrar.observe(Model::name, [&](int) { told.push_back("second"); });
    m.setName("a");
    EXPECT_EQ(told, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(m.registrar.observerCount(), 3u);
    told.clear();
    m.setName("b");
    EXPECT_EQ(told, (std::vector<std::string>{"first", "added"}));
}

#include "publish/mqtt_publisher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/publish/rig.h"

namespace dialscope::publish {
namespace {

using testing::Broker;
using testing::Subscriber;
using testing::WaitUntil;

TEST(MqttUrl, ParsesWhatUsersWriteAndRefusesTheRest) {
    struct Case {
        const char* text;
        const char* target;  // nullptr: refused
        const char* user_or_error;
    } cases[] = {
        {"mqtt://broker.lan", "mqtt://broker.lan:1883/dialscope", ""},
        {"mqtts://broker.lan", "mqtts://broker.lan:8883/dialscope", ""},
        {"mqtt://ha@10.0.0.2:1884/home/phone/", "mqtt://10.0.0.2:1884/home/phone", "ha"},
        {"mqtts://[fd00::1]:9000/x", "mqtts://[fd00::1]:9000/x", ""},
        {"mqtt://ha:pw@host", nullptr, "\"mqtt://ha:***@host\" holds a password. Command lines are visible to every user of the machine: put "
         "the password in a file given with --mqtt-password-file, or in the environment variable "
         "DIALSCOPE_MQTT_PASSWORD."},
        {"http://host", nullptr, "must start with mqtt:// or mqtts://"},
        {"mqtt://", nullptr, "has no host name"},
        {"mqtt://host:0", nullptr, "1 to 65535"},
        {"mqtt://host:65536", nullptr, "1 to 65535"},
        {"mqtt://host:12a", nullptr, "1 to 65535"},
        {"mqtt://host:", nullptr, "empty port"},
        {"mqtt://host/a/#", nullptr, "'+', '#'"},
        {"mqtt://host/a//b", nullptr, "empty level"},
        {"mqtt://ho st", nullptr, "cannot hold"},
        {"mqtt://host?x=1", nullptr, "query"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MqttUrlResult r = ParseMqttUrl(c.text);
        EXPECT_EQ(r.ok, c.target != nullptr) << r.error;
        if (c.target) {
            EXPECT_EQ(r.url.Target(), c.target);
            EXPECT_EQ(r.url.user, c.user_or_error);
        } else {
            EXPECT_NE(r.error.find(c.user_or_error), std::string::npos) << r.error;
            EXPECT_EQ(r.error.find("pw@"), std::string::npos) << "the password is not repeated back";
        }
    }
}

// Collects what the publisher reports, from its thread.
struct Seen {
    std::mutex mu;
    std::vector<std::int64_t> acked;
    std::vector<std::string> messages;
    MqttPublisher::PublishedFn Acked() {
        return [this](std::int64_t id) {
            std::lock_guard<std::mutex> l(mu);
            acked.push_back(id);
        };
    }
    MqttPublisher::MessageFn Said() {
        return [this](const std::string& m) {
            std::lock_guard<std::mutex> l(mu);
            messages.push_back(m);
        };
    }
    std::size_t AckCount() {
        std::lock_guard<std::mutex> l(mu);
        return acked.size();
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> l(mu);
        return messages;
    }
};

MqttOptions Options(const Broker& b, const std::string& instance) {
    MqttOptions o;
    o.url = ParseMqttUrl("mqtt://watcher@127.0.0.1:" + std::to_string(b.port)).url;
    o.password = Broker::kPassword;
    o.instance = instance;
    return o;
}

std::string Call(int n) {
    return nlohmann::json{{"label", "Line 1"}, {"text", "caller " + std::to_string(n)}, {"id", "spoofed"}}.dump();
}

std::vector<std::string> Ids(const std::vector<std::string>& payloads) {
    std::vector<std::string> ids;
    for (const auto& p : payloads) ids.push_back(nlohmann::json::parse(p).at("id"));
    return ids;
}

std::vector<std::string> Expected(const std::string& instance, int from, int to) {
    std::vector<std::string> ids;
    for (int i = from; i <= to; ++i) ids.push_back(instance + "-" + std::to_string(i));
    return ids;
}

TEST(MqttPublisher, CallsArriveOnceInOrderWithRetainedLastStatusAndDiscovery) {
    Broker b;
    ASSERT_TRUE(b.ok) << testing::ReadBytes(b.dir.File("broker.log"));
    Subscriber sub(b, "#");
    ASSERT_TRUE(sub.ready);
    Seen seen;
    MqttPublisher pub(Options(b, "kitchen"), seen.Acked(), seen.Said());
    EXPECT_FALSE(pub.Publish(99, "[1,2]")) << "only a JSON object is a call";
    std::string error;
    ASSERT_TRUE(pub.Start(&error)) << error;
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE(pub.Publish(i, Call(i)));
    ASSERT_TRUE(WaitUntil([&] { return seen.AckCount() == 20 && sub.On("dialscope/kitchen/call").size() >= 20; }));

    std::vector<std::string> calls = sub.On("dialscope/kitchen/call");
    EXPECT_EQ(Ids(calls), Expected("kitchen", 1, 20));
    auto first = nlohmann::ordered_json::parse(calls[0]);
    EXPECT_EQ(first.begin().key(), "id");
    EXPECT_EQ(first["text"], "caller 1");
    {
        std::lock_guard<std::mutex> l(seen.mu);
        EXPECT_EQ(seen.acked, std::vector<std::int64_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                                         18, 19, 20}));
    }
    EXPECT_EQ(pub.Waiting(), 0u);
    EXPECT_TRUE(seen.Messages().empty());

    // A subscriber arriving later gets the retained state.
    Subscriber late(b, "#");
    ASSERT_TRUE(late.ready);
    bool retained = false;
    ASSERT_EQ(Ids(late.On("dialscope/kitchen/last", &retained)), std::vector<std::string>{"kitchen-20"});
    EXPECT_TRUE(retained);
    EXPECT_EQ(late.On("dialscope/kitchen/status", &retained), std::vector<std::string>{"online"});
    EXPECT_TRUE(retained);
    EXPECT_TRUE(late.On("dialscope/kitchen/call").empty());
    auto configs = late.On(pub.DiscoveryTopic(), &retained);
    ASSERT_EQ(configs.size(), 1u) << late.Text();
    EXPECT_EQ(pub.DiscoveryTopic(), "homeassistant/sensor/dialscope_kitchen/last_call/config");
    EXPECT_TRUE(retained);
    auto config = nlohmann::json::parse(configs[0]);
    EXPECT_EQ(config["state_topic"], "dialscope/kitchen/last");
    EXPECT_EQ(config["json_attributes_topic"], "dialscope/kitchen/last");
    EXPECT_EQ(config["availability_topic"], "dialscope/kitchen/status");
    EXPECT_EQ(config["unique_id"], "dialscope_kitchen_last_call");
    EXPECT_EQ(config["device"]["identifiers"][0], "dialscope_kitchen");

    pub.Stop();
    EXPECT_TRUE(WaitUntil([&] { return late.On("dialscope/kitchen/status").size() == 2; }));
    EXPECT_EQ(late.On("dialscope/kitchen/status").back(), "offline");
}

TEST(MqttPublisher, LastWillSaysOfflineWhenTheProcessIsKilled) {
    Broker b;
    ASSERT_TRUE(b.ok);
    Subscriber sub(b, "dialscope/#");
    ASSERT_TRUE(sub.ready);
    pid_t child = testing::Spawn({"/proc/self/exe", "--publisher-child", std::to_string(b.port), "hall",
                                  Broker::kPassword});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(WaitUntil([&] { return sub.On("dialscope/hall/status").size() == 1; }));
    testing::Reap(child, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return sub.On("dialscope/hall/status").size() == 2; }));
    EXPECT_EQ(sub.On("dialscope/hall/status"), (std::vector<std::string>{"online", "offline"}));
}

TEST(MqttPublisher, BrokerRestartMidStreamLosesNoCall) {
    Broker b;
    ASSERT_TRUE(b.ok);
    auto keeper = std::make_unique<Subscriber>(b, "dialscope/#", "keeper");  // a session the broker keeps
    ASSERT_TRUE(keeper->ready);
    Seen seen;
    MqttOptions o = Options(b, "attic");
    o.firstRetry = std::chrono::milliseconds(100);
    MqttPublisher pub(o, seen.Acked(), seen.Said());
    std::string error;
    ASSERT_TRUE(pub.Start(&error)) << error;
    for (int i = 1; i <= 5; ++i) pub.Publish(i, Call(i));
    ASSERT_TRUE(WaitUntil([&] { return seen.AckCount() == 5; }));
    for (int i = 6; i <= 10; ++i) pub.Publish(i, Call(i));  // some of these are in flight
    b.Stop(SIGTERM);
    std::vector<std::string> before = keeper->On("dialscope/attic/call");
    keeper.reset();
    for (int i = 11; i <= 15; ++i) pub.Publish(i, Call(i));  // while the broker is away
    ASSERT_TRUE(WaitUntil([&] { return !seen.Messages().empty(); }));
    EXPECT_EQ(seen.Messages()[0],
              "The connection to the MQTT broker at 127.0.0.1:" + std::to_string(b.port) +
                  " was lost. New calls are kept and sent when it is back.");

    ASSERT_TRUE(b.Start());
    keeper = std::make_unique<Subscriber>(b, "dialscope/#", "keeper");
    ASSERT_TRUE(keeper->ready);
    ASSERT_TRUE(WaitUntil([&] { return seen.AckCount() == 15; }, std::chrono::seconds(20)));
    ASSERT_TRUE(WaitUntil([&] {
        auto after = keeper->On("dialscope/attic/call");
        return !after.empty() && nlohmann::json::parse(after.back()).at("id") == "attic-15";
    }));
    // Every call once at least, first copies in order; a re-sent copy carries its id.
    std::vector<std::string> all = Ids(before), after = Ids(keeper->On("dialscope/attic/call"));
    all.insert(all.end(), after.begin(), after.end());
    std::vector<std::string> firsts;
    std::set<std::string> had;
    for (const auto& id : all)
        if (had.insert(id).second) firsts.push_back(id);
    EXPECT_EQ(firsts, Expected("attic", 1, 15));
    std::set<std::int64_t> acked(seen.acked.begin(), seen.acked.end());
    EXPECT_EQ(acked.size(), 15u) << "each call acknowledged once";
    EXPECT_EQ(seen.Messages().back(), "Connected to the MQTT broker at 127.0.0.1:" + std::to_string(b.port) + " again.");
}

TEST(MqttPublisher, ConnectionProblemsAreToldOnceInPlainWords) {
    Broker b;
    ASSERT_TRUE(b.ok);
    std::string plain = "127.0.0.1:" + std::to_string(b.port), tls = "127.0.0.1:" + std::to_string(b.tlsPort);
    int nothing = testing::FreePort();
    struct Case {
        const char* name;
        std::function<void(MqttOptions&)> change;
        std::string message;  // empty: connects
    } cases[] = {
        {"wrong password", [](MqttOptions& o) { o.password = "wrong"; },
         "The MQTT broker at " + plain + " refused the user name or password."},
        {"right CA", [&](MqttOptions& o) {
             o.url.tls = true, o.url.port = b.tlsPort, o.caFile = b.Ca();
         }, ""},
        {"other CA", [&](MqttOptions& o) {
             o.url.tls = true, o.url.port = b.tlsPort, o.caFile = b.OtherCa();
         }, "The MQTT broker at " + tls + " presented a certificate that could not be verified ("},
        {"system store", [&](MqttOptions& o) { o.url.tls = true, o.url.port = b.tlsPort; },
         "The MQTT broker at " + tls + " presented a certificate that could not be verified ("},
        {"TLS to a plain port", [&](MqttOptions& o) { o.url.tls = true, o.caFile = b.Ca(); },
         "The TLS connection to the MQTT broker at " + plain + " failed ("},
        {"nothing listening", [&](MqttOptions& o) { o.url.port = nothing; },
         "The MQTT broker at 127.0.0.1:" + std::to_string(nothing) +
             " refused the connection: no broker is listening there. Retrying."},
        {"unknown host", [](MqttOptions& o) { o.url.host = "no-such-host.invalid"; },
         "The MQTT broker's host name \"no-such-host.invalid\" cannot be found. Check the address; retrying."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        MqttOptions o = Options(b, "porch");
        o.firstRetry = o.longestRetry = std::chrono::milliseconds(20);
        c.change(o);
        MqttPublisher pub(o, seen.Acked(), seen.Said());
        std::string error;
        ASSERT_TRUE(pub.Start(&error)) << error;
        if (c.message.empty()) {
            EXPECT_TRUE(WaitUntil([&] { return pub.Connected(); })) << ::testing::PrintToString(seen.Messages());
            continue;
        }
        ASSERT_TRUE(WaitUntil([&] { return !seen.Messages().empty(); }));
        EXPECT_EQ(seen.Messages()[0].substr(0, c.message.size()), c.message) << seen.Messages()[0];
        // Retries go on quietly: the broker sees more refused attempts, still one message.
        if (std::string(c.name) == "wrong password") {
            auto refusals = [&] {
                std::string log = testing::ReadBytes(b.dir.File("broker.log"));
                std::size_t n = 0;
                for (auto at = log.find("not authorised"); at != std::string::npos; at = log.find("not authorised", at + 1)) ++n;
                return n;
            };
            EXPECT_TRUE(WaitUntil([&] { return refusals() >= 3; }));
        }
        pub.Stop();
        EXPECT_EQ(seen.Messages().size(), 1u) << ::testing::PrintToString(seen.Messages());
        EXPECT_FALSE(pub.Connected());
    }
}

TEST(MqttPublisher, StartRefusesBadOptions) {
    MqttOptions o;
    o.url = ParseMqttUrl("mqtts://host").url;
    o.instance = "a/b";
    std::string error;
    EXPECT_FALSE(MqttPublisher(o, {}, {}).Start(&error));
    EXPECT_NE(error.find("\"a/b\" may hold only letters"), std::string::npos) << error;
    o.instance = MakeInstanceId("pi kitchen/1-1.2:1.0");
    EXPECT_EQ(o.instance, "pi-kitchen-1-1.2-1.0");
    o.caFile = "/nonexistent/ca.pem";
    EXPECT_FALSE(MqttPublisher(o, {}, {}).Start(&error));
    EXPECT_EQ(error, "The CA file \"/nonexistent/ca.pem\" cannot be read: No such file or directory.");
}

}  // namespace
}  // namespace dialscope::publish

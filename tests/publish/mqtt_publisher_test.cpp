#include "publish/mqtt_publisher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <regex>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/publish/rig.h"

namespace dialscope::publish {
namespace {

using testing::Broker;
using testing::Subscriber;
using testing::WaitUntil;

TEST(MqttUrl, ParsesWhatUsersWriteAndRefusesTheRest) {
    // The longest prefix leaves room for "/<64-byte instance>/status" in 65,535 bytes.
    const std::string longest(65535 - 72, 'p');
    struct Case {
        std::string text;
        std::optional<std::string> target;  // none: refused
        std::string user_or_error;
    } cases[] = {
        {"mqtt://h/" + longest, "mqtt://h:1883/" + longest, ""},
        {"mqtt://h/" + longest + "p", std::nullopt, "with what follows it in a topic (up to 72 bytes) it exceeds"},
        {"mqtt://h/" + std::string(70000, 'p'), std::nullopt, "is longer than an MQTT topic may be (65,535 bytes)."},
        {"mqtt://h/a+b", std::nullopt, "'+', '#'"},
        {"mqtt://h/caf\xe9", std::nullopt, "is not valid UTF-8"},
        {"mqtt://broker.lan", "mqtt://broker.lan:1883/dialscope", ""},
        {"mqtts://broker.lan", "mqtts://broker.lan:8883/dialscope", ""},
        {"mqtt://ha@10.0.0.2:1884/home/phone/", "mqtt://10.0.0.2:1884/home/phone", "ha"},
        {"mqtts://[fd00::1]:9000/x", "mqtts://[fd00::1]:9000/x", ""},
        {"mqtt://ha:pw@host", std::nullopt, "\"mqtt://ha:***@host\" holds a password. Command lines are visible to every user of the machine: put "
         "the password in a file given with --mqtt-password-file, or in the environment variable "
         "DIALSCOPE_MQTT_PASSWORD."},
        {"http://host", std::nullopt, "must start with mqtt:// or mqtts://"},
        {"mqtt://", std::nullopt, "has no host name"},
        {"mqtt://host:0", std::nullopt, "1 to 65535"},
        {"mqtt://host:65536", std::nullopt, "1 to 65535"},
        {"mqtt://host:12a", std::nullopt, "1 to 65535"},
        {"mqtt://host:", std::nullopt, "empty port"},
        {"mqtt://host/a/#", std::nullopt, "'+', '#'"},
        {"mqtt://host/a//b", std::nullopt, "empty level"},
        {"mqtt://ho st", std::nullopt, "cannot hold"},
        {"mqtt://host?x=1", std::nullopt, "query"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        MqttUrlResult r = ParseMqttUrl(c.text);
        EXPECT_EQ(r.ok, c.target.has_value()) << r.error;
        if (c.target) {
            EXPECT_EQ(r.url.Target(), *c.target);
            EXPECT_EQ(r.url.user, c.user_or_error);
        } else {
            EXPECT_NE(r.error.find(c.user_or_error), std::string::npos) << r.error;
            EXPECT_EQ(r.error.find("pw@"), std::string::npos) << "the password is not repeated back";
            EXPECT_LT(r.error.size(), 400u) << "a long address is not repeated whole";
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
    for (int i = 1; i <= 19; ++i) ASSERT_TRUE(pub.Publish(i, Call(i)));
    // The last one too long for the hub's attributes.
    const std::string longText(9000, 'x');
    ASSERT_TRUE(pub.Publish(20, nlohmann::json{{"text", longText}, {"text_hex", std::string(18000, '7')}}.dump()));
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
    EXPECT_EQ(nlohmann::json::parse(calls[19])["text_hex"].get<std::string>().size(), 18000u) << "the call itself is whole";
    // One event per call, for the hub's automations.
    ASSERT_TRUE(WaitUntil([&] { return sub.On("dialscope/kitchen/event").size() >= 20; }));
    std::vector<std::string> events = sub.On("dialscope/kitchen/event");
    EXPECT_EQ(Ids(events), Expected("kitchen", 1, 20));
    for (const auto& e : events) {
        EXPECT_EQ(nlohmann::json::parse(e)["event_type"], "call");
        EXPECT_LT(e.size(), kMaxAttributesBytes);
    }

    // A subscriber arriving later gets the retained state.
    Subscriber late(b, "#");
    ASSERT_TRUE(late.ready);
    bool retained = false;
    auto lasts = late.On("dialscope/kitchen/last", &retained);
    ASSERT_EQ(Ids(lasts), std::vector<std::string>{"kitchen-20"});
    EXPECT_TRUE(retained);
    EXPECT_LT(lasts[0].size(), kMaxAttributesBytes);
    EXPECT_EQ(nlohmann::json::parse(lasts[0])["trimmed"], nlohmann::json{"text_hex"});
    EXPECT_EQ(nlohmann::json::parse(lasts[0])["text"], longText);
    EXPECT_TRUE(late.On("dialscope/kitchen/event").empty()) << "an old ring is not rung for a newcomer";
    EXPECT_EQ(late.On("dialscope/kitchen/status", &retained), std::vector<std::string>{"online"});
    EXPECT_TRUE(retained);
    EXPECT_TRUE(late.On("dialscope/kitchen/call").empty());
    for (const auto& d : pub.DiscoveryConfigs()) {
        auto configs = late.On(d.topic, &retained);
        ASSERT_EQ(configs, std::vector<std::string>{d.config}) << late.Text();
        EXPECT_TRUE(retained);
    }
    auto config = nlohmann::json::parse(late.On("homeassistant/sensor/dialscope_kitchen/last_call/config").at(0));
    EXPECT_EQ(config["state_topic"], "dialscope/kitchen/last");
    EXPECT_EQ(config["json_attributes_topic"], "dialscope/kitchen/last");
    EXPECT_EQ(config["availability_topic"], "dialscope/kitchen/status");
    EXPECT_EQ(config["unique_id"], "dialscope_kitchen_last_call");
    EXPECT_EQ(config["device"]["identifiers"][0], "dialscope_kitchen");
    config = nlohmann::json::parse(late.On("homeassistant/event/dialscope_kitchen/call/config").at(0));
    EXPECT_EQ(config["state_topic"], "dialscope/kitchen/event");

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
    // The will is kept: a dashboard opened later shows the watcher gone too.
    Subscriber late(b, "dialscope/#");
    ASSERT_TRUE(late.ready);
    bool retained = false;
    EXPECT_EQ(late.On("dialscope/hall/status", &retained), std::vector<std::string>{"offline"});
    EXPECT_TRUE(retained);
}

TEST(MqttPublisher, RetainedStateIsPublishedAgainToABrokerThatForgotIt) {
    Broker b(/*persistence=*/false);
    ASSERT_TRUE(b.ok);
    Seen seen;
    MqttOptions o = Options(b, "loft");
    o.firstRetry = std::chrono::milliseconds(50);
    MqttPublisher pub(o, seen.Acked(), seen.Said());
    std::string error;
    ASSERT_TRUE(pub.Start(&error)) << error;
    pub.Publish(1, Call(1));
    ASSERT_TRUE(WaitUntil([&] { return seen.AckCount() == 1; }));
    b.Stop(SIGTERM);
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(WaitUntil([&] { return seen.Messages().size() == 2; }));  // lost, then connected again
    Subscriber late(b, "#");
    ASSERT_TRUE(late.ready);
    ASSERT_TRUE(WaitUntil([&] { return !late.On("dialscope/loft/last").empty(); })) << late.Text();
    // Published again, perhaps just now: retained for whoever comes next.
    Subscriber later(b, "#");
    ASSERT_TRUE(later.ready);
    bool retained = false;
    EXPECT_EQ(Ids(later.On("dialscope/loft/last", &retained)), std::vector<std::string>{"loft-1"});
    EXPECT_TRUE(retained);
    EXPECT_EQ(later.On("dialscope/loft/status"), std::vector<std::string>{"online"});
    for (const auto& d : pub.DiscoveryConfigs()) EXPECT_EQ(later.On(d.topic).size(), 1u) << d.topic;
    EXPECT_TRUE(late.On("dialscope/loft/call").empty() && late.On("dialscope/loft/event").empty())
        << "an acknowledged call is not sent again";
}

// A port that takes the connection and then says nothing (another service, a broker
// that hangs) is told about after the CONNACK wait, and tried again.
TEST(MqttPublisher, ABrokerThatNeverAnswersIsToldAndTriedAgain) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    MqttOptions o;
    o.url = ParseMqttUrl("mqtt://" + where).url;
    o.instance = "cellar";
    o.connackWait = std::chrono::milliseconds(300);
    o.firstRetry = o.longestRetry = std::chrono::milliseconds(20);
    Seen seen;
    MqttPublisher pub(o, seen.Acked(), seen.Said());
    std::string error;
    ASSERT_TRUE(pub.Start(&error)) << error;
    std::vector<int> taken;
    EXPECT_TRUE(WaitUntil([&] {
        int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0) taken.push_back(fd);
        return taken.size() >= 2 && !seen.Messages().empty();
    })) << taken.size();
    EXPECT_EQ(seen.Messages(), std::vector<std::string>{"The MQTT broker at " + where +
                                                        " took the connection but did not answer within 0.3 s. Check "
                                                        "that this port is an MQTT broker's (TLS ones need mqtts://). "
                                                        "Retrying."});
    EXPECT_FALSE(pub.Connected());
    pub.Stop();
    for (int fd : taken) close(fd);
    close(listener);
}

// The configs as the hub's MQTT discovery documents them (sensor and event platforms):
// the topic's form, keys in full (no abbreviations) of the documented types, the
// required ones present, entity ids the hub accepts, one unique_id each.
TEST(MqttPublisher, DiscoveryConfigsFollowTheHubsSchema) {
    MqttOptions o;
    o.url = ParseMqttUrl("mqtt://broker/home").url;
    o.instance = "Kitchen-1-1.4";
    MqttPublisher pub(o, {}, {});
    const auto configs = pub.DiscoveryConfigs();
    ASSERT_EQ(configs.size(), 2u);
    using T = nlohmann::json::value_t;
    const std::map<std::string, T> types = {
        {"name", T::string}, {"unique_id", T::string}, {"default_entity_id", T::string},
        {"state_topic", T::string}, {"value_template", T::string}, {"json_attributes_topic", T::string},
        {"availability_topic", T::string}, {"payload_available", T::string}, {"payload_not_available", T::string},
        {"icon", T::string}, {"event_types", T::array}, {"device", T::object}, {"origin", T::object}};
    const std::map<std::string, std::vector<std::string>> required = {{"sensor", {"state_topic"}},
                                                                      {"event", {"state_topic", "event_types"}}};
    const std::regex topicForm("homeassistant/(sensor|event)/[a-zA-Z0-9_-]+/[a-zA-Z0-9_-]+/config");
    std::set<std::string> uniqueIds, entityIds;
    for (const auto& d : configs) {
        SCOPED_TRACE(d.topic);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(d.topic, m, topicForm));
        const std::string component = m[1];
        const auto j = nlohmann::json::parse(d.config);
        for (const auto& [key, value] : j.items()) {
            ASSERT_TRUE(types.count(key)) << key << " is not a documented key";
            EXPECT_EQ(value.type(), types.at(key)) << key;
        }
        for (const auto& key : required.at(component)) EXPECT_TRUE(j.contains(key)) << key;
        const std::string entity = j["default_entity_id"];
        EXPECT_TRUE(std::regex_match(entity, std::regex(component + "\\.[a-z0-9]+(_[a-z0-9]+)*"))) << entity;
        EXPECT_TRUE(uniqueIds.insert(j["unique_id"]).second && entityIds.insert(entity).second);
        EXPECT_EQ(j["availability_topic"], "home/Kitchen-1-1.4/status");
        EXPECT_EQ(j["state_topic"].get<std::string>().rfind("home/Kitchen-1-1.4/", 0), 0u);
        EXPECT_FALSE(j["device"]["identifiers"].empty());
        EXPECT_TRUE(j["device"]["identifiers"][0].is_string() && j["device"]["name"].is_string());
        EXPECT_EQ(j["origin"]["name"], "Dialscope");
        EXPECT_EQ(j["origin"]["sw_version"], DIALSCOPE_VERSION);
        if (component == "event") {
            EXPECT_EQ(j["event_types"], nlohmann::json{"call"});
        }
    }
    EXPECT_EQ(entityIds, (std::set<std::string>{"event.dialscope_kitchen_1_1_4_call",
                                                "sensor.dialscope_kitchen_1_1_4_last_call"}));
}

// The hub drops attributes of 16 KB and more: a long caller text loses its hex copy
// first, then its end, and the payload says which.
TEST(MqttPublisher, AttributesStayUnderTheHubsLimitAndSayWhatWasTrimmed) {
    std::string escaped;  // each character far longer in JSON than in the text
    for (int i = 0; i < 9000; ++i) escaped += "\xc3\xa9\x01";
    struct Case {
        std::string text, hex;
        nlohmann::json trimmed;  // null: unchanged
    } cases[] = {
        {"short", "73686f7274", nullptr},
        {std::string(7000, 'x'), std::string(20000, 'a'), {"text_hex"}},
        {escaped, std::string(54000, 'a'), {"text_hex", "text"}},
    };
    for (const auto& c : cases) {
        const std::string payload = nlohmann::json{{"id", "k-1"}, {"text", c.text}, {"text_hex", c.hex}}.dump();
        const std::string out = AttributesPayload(payload);
        EXPECT_LT(out.size(), kMaxAttributesBytes);
        if (c.trimmed.is_null()) {
            EXPECT_EQ(out, payload);
            continue;
        }
        const auto j = nlohmann::json::parse(out);
        EXPECT_EQ(j["trimmed"], c.trimmed);
        EXPECT_EQ(j["id"], "k-1");
        EXPECT_FALSE(j.contains("text_hex"));
        const std::string text = j["text"];
        EXPECT_GT(text.size(), 1000u);
        EXPECT_EQ(c.text.substr(0, text.size()), text);
    }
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
    testing::TempDir dir;
    testing::WriteBytes(dir.File("ca.pem"), "not a certificate\n");
    o.caFile = dir.File("ca.pem");
    EXPECT_FALSE(MqttPublisher(o, {}, {}).Start(&error));
    EXPECT_EQ(error.rfind("The CA file \"" + o.caFile + "\" holds no certificate.", 0), 0u) << error;
    o.caFile.clear();
    o.url.prefix = std::string(70000, 'p');
    EXPECT_FALSE(MqttPublisher(o, {}, {}).Start(&error));
    EXPECT_EQ(error, "The MQTT topic prefix is longer than an MQTT topic may be (65,535 bytes).");
    o.url.prefix = "home";
    o.discoveryPrefix = "hub/#";
    EXPECT_FALSE(MqttPublisher(o, {}, {}).Start(&error));
    EXPECT_EQ(error, "The discovery prefix has '+', '#' or a control character, which MQTT topics cannot hold.");
}

}  // namespace
}  // namespace dialscope::publish

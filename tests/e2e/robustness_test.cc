// End to end, the faults that lose a user's setup or split it in two: a copy killed
// while its Navidrome starts, a stranger on the Navidrome port, a first account
// Navidrome refuses, and many kills and second copies during first runs. The built
// sonwick-server runs against the stand-ins in tests/fakes, with a temp HOME, temp
// data folders and free ports.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "test_support.h"

namespace sonwick {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;

// Every member state.json is written with; "complete" means all of them are there.
constexpr const char* kStateMembers[] = {"musicFolder", "registry",          "id",         "writeKey",
                                         "readKey",     "user",              "pass",       "lastUrl",
                                         "lastPutAt",   "existingNavidrome", "tunnelKind", "installedSelf",
                                         "navidromePort"};

// Processes whose command line holds `needle`, from ps, which both systems have; a
// zombie is gone for our purpose.
std::vector<pid_t> processesWith(const std::string& needle) {
  std::vector<pid_t> out;
  auto ps = runCommand({"ps", {"-A", "-ww", "-o", "pid=,stat=,args="}}, Clock::now() + 10s);
  EXPECT_TRUE(ps && ps->exitCode == 0 && !ps->truncated);
  if (!ps) return out;
  std::istringstream lines(ps->output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    pid_t pid = 0;
    std::string stat, args;
    if (!(fields >> pid >> stat) || stat.starts_with("Z")) continue;
    std::getline(fields, args);
    if (args.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

void killAll(const std::string& needle) {
  for (pid_t p : processesWith(needle)) ::kill(p, SIGKILL);
}

bool answers(int port) {
  HttpRequest r{"GET", "http://127.0.0.1:" + std::to_string(port) + "/rest/ping.view"};
  r.timeout = 2s;
  return httpDo(r).has_value();
}

// A port printed as "... listening on 127.0.0.1:PORT" on a stand-in's standard error.
int listeningPort(const testing::Running& r) {
  const std::string mark = "listening on 127.0.0.1:";
  EXPECT_TRUE(testing::eventually([&] { return r.err().find(mark) != std::string::npos; }));
  auto err = r.err();
  auto at = err.find(mark);
  return at == std::string::npos ? 0 : std::stoi(err.substr(at + mark.size()));
}

class Robustness : public ::testing::Test {
 public:
  void SetUp() override {
    music = root / "My Music";
    ::mkdir(music.c_str(), 0755);
    ::mkdir((root / "home").c_str(), 0755);
    ::mkdir((root / "bin").c_str(), 0755);
    for (const char* fake : {"navidrome", "cloudflared", "launchctl", "open"}) {
      ::symlink((std::string(SONWICK_FAKES_DIR) + "/" + fake).c_str(), (root / "bin/" + fake).c_str());
    }
    env = {{"HOME", root / "home"},
           {"PATH", root / "bin" + ":/usr/bin:/bin"},
           {"SONWICK_DATA", std::nullopt},
           {"SONWICK_NO_DOWNLOAD", "1"},
           // A stub address keeps runs short: no tunnel client, straight to publishing.
           {"SONWICK_STUB_TUNNEL", tunnelURL},
           {"FAKE_LAUNCHCTL_DIR", root / "launchctl"},
           {"FAKE_NAVIDROME_START_DELAY", std::nullopt},
           {"FAKE_NAVIDROME_CREATE_STATUS", std::nullopt},
           {"COLUMNS", std::nullopt},
           {"TZ", "UTC"},
           // Nothing public may be asked: the check from outside goes to a closed local port.
           {"SONWICK_CONNECT_TO", ":443:127.0.0.1:1"}};
    lookup = std::make_unique<testing::Running>(std::string(SONWICK_FAKES_DIR) + "/lookup_service",
                                                std::vector<std::string>{"--record", root / "lookup.jsonl"},
                                                testing::environWith({{"LOOKUP_PUT_STATUS", std::nullopt}}));
    registry = "http://127.0.0.1:" + std::to_string(listeningPort(*lookup));
    useDataFolder(data.path());
  }

  void TearDown() override {
    if (server) {
      server->signal(SIGTERM);
      (void)server->waitExit(10s);
      server.reset();
    }
    // Navidrome outlives the server by design; the test's stand-ins must not.
    for (const auto& dir : dataFolders) killAll(dir + "/navidrome.toml");
  }

  // Points the next copies at a data folder of their own, with fresh ports.
  void useDataFolder(const std::string& dir) {
    dataDir = dir;
    dataFolders.push_back(dir);
    listenPort = testing::freePort();
    navPort = testing::freePort();
  }
  std::string inData(const std::string& name) const { return dataDir + "/" + name; }
  std::string config() const { return inData("navidrome.toml"); }

  std::vector<std::string> args(int listen = 0) const {
    return {"-headless", "-data", dataDir, "-listen", "127.0.0.1:" + std::to_string(listen ? listen : listenPort),
            "-registry", registry, "-nav-port", std::to_string(navPort), "-music", music};
  }
  std::unique_ptr<testing::Running> launch() {
    return std::make_unique<testing::Running>(program, args(), testing::environWith(env));
  }
  // Starts a copy that resumes the setup by itself (the folder comes as a flag).
  void start() {
    server = launch();
    ASSERT_TRUE(testing::eventually([&] { return !status().is_null(); })) << server->err();
  }

  json call(const std::string& method, const std::string& path) {
    HttpRequest r{method, "http://127.0.0.1:" + std::to_string(listenPort) + path};
    std::string token;
    if (testing::exists(inData("panel-token"))) token = testing::readText(inData("panel-token"));
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    r.headers.emplace_back("X-Sonwick-Token", token);
    r.maxBody = 1 << 20;
    r.timeout = 5s;
    auto resp = httpDo(r);
    if (!resp || resp->status != 200) return nullptr;
    return json::parse(resp->body, nullptr, false);
  }
  json status() { return call("GET", "/api/status"); }

  // Waits for the phase, or for the error when one is given; returns the last view.
  json waitFor(const std::string& phase, const std::string& error = "", std::chrono::milliseconds limit = 30s) {
    json v;
    testing::eventually(
        [&] {
          v = status();
          if (v.is_null() || v.is_discarded()) return false;
          return error.empty() ? v.value("phase", "") == phase : v.value("error", "") == error;
        },
        limit);
    return v;
  }

  json savedState() { return json::parse(testing::readText(inData("state.json"))); }

  std::vector<json> lookupRequests() {
    std::vector<json> out;
    std::ifstream f(root / "lookup.jsonl");
    for (std::string line; std::getline(f, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  std::string program = SONWICK_SERVER_BIN;
  TempDir root;
  TempDir data;
  std::string music;
  std::string registry;
  std::string tunnelURL = "https://robust-" + std::to_string(testing::freePort()) + ".trycloudflare.com";
  std::string dataDir;
  std::vector<std::string> dataFolders;
  int listenPort = 0;
  int navPort = 0;
  std::map<std::string, std::optional<std::string>> env;
  std::unique_ptr<testing::Running> lookup;
  std::unique_ptr<testing::Running> server;
};

TEST_F(Robustness, ACopyKilledWhileItsNavidromeStartsKnowsItAgainAndStartsNoSecond) {
  env["FAKE_NAVIDROME_START_DELAY"] = "4";
  // As from a terminal that exports its width: Navidrome's command line, longer than
  // that, must still be read whole.
  env["COLUMNS"] = "40";
  const struct {
    std::string name;
    bool pidWritten;
  } cases[] = {
      {"killed after writing its Navidrome down", true},
      // The pid's write is synced, so a kill can land between the start and it.
      {"killed before writing its Navidrome down", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    useDataFolder(folder.path());
    start();
    ASSERT_TRUE(testing::eventually([&] { return !processesWith(config()).empty(); })) << server->err();
    const auto first = processesWith(config());
    ASSERT_EQ(first.size(), 1u);
    testing::eventually([&] { return testing::exists(inData("navidrome.pid")); }, 2s);
    server->signal(SIGKILL);
    ASSERT_TRUE(server->waitExit(10s));
    if (!c.pidWritten) std::remove(inData("navidrome.pid").c_str());
    // Killed while Navidrome was still starting: it runs, but nothing answers yet.
    ASSERT_FALSE(answers(navPort)) << "the stand-in answered before the kill; the case needs it still starting";

    start();
    // A second Navidrome would be seen here while both wait out their start delay.
    size_t most = 0;
    json v;
    testing::eventually(
        [&] {
          most = std::max(most, processesWith(config()).size());
          v = status();
          return v.is_object() && v.value("phase", "") == "ready";
        },
        30s);
    EXPECT_EQ(v.value("phase", ""), "ready") << v.dump() << server->err();
    EXPECT_EQ(most, 1u);
    EXPECT_EQ(processesWith(config()), first);
    EXPECT_FALSE(v.contains("existingNavidrome") && v["existingNavidrome"] == true) << v.dump();
    EXPECT_EQ(savedState()["existingNavidrome"], false);
    // Its first account is the saved one.
    json users = json::parse(testing::readText(inData("navidrome-data/fake-navidrome-users.json")));
    EXPECT_EQ(users, json::array({{{"username", "sonwick"}, {"password", savedState()["pass"]}}}));
    // Written down now, for the start after this one.
    EXPECT_EQ(std::stoi(testing::readText(inData("navidrome.pid"))), first[0]);

    server->signal(SIGTERM);
    EXPECT_EQ(server->waitExit(10s), 0);
    server.reset();
    killAll(config());
  }
}

TEST_F(Robustness, SomethingElseOnTheNavidromePortIsNotAdopted) {
  // What each stranger saw, to show it was asked who it is and told nothing more.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<testing::Running>(Robustness&)> run;
    std::function<std::string(Robustness&, const testing::Running&)> seen;
  } cases[] = {
      {"a plain web server, 404 for everything",
       [](Robustness& t) {
         return std::make_unique<testing::Running>(
             "/usr/bin/python3",
             std::vector<std::string>{"-m", "http.server", std::to_string(t.navPort), "--bind", "127.0.0.1",
                                      "--directory", t.root.path()});
       },
       [](Robustness&, const testing::Running& r) { return r.err(); }},  // its request log
      {"a server that answers 200 with nothing",
       [](Robustness& t) {
         auto r = std::make_unique<testing::Running>(std::string(SONWICK_FAKES_DIR) + "/redirect_host",
                                                     std::vector<std::string>{"--log", t.root / "stranger.log"});
         t.navPort = listeningPort(*r);
         return r;
       },
       [](Robustness& t, const testing::Running&) { return testing::readText(t.root / "stranger.log"); }},
  };
  const std::string pass = "Saved-Pass-From-Before-42";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    useDataFolder(folder.path());
    auto stranger = c.run(*this);
    ASSERT_TRUE(testing::eventually([&] { return answers(navPort); })) << stranger->err();
    // A setup saved earlier: the password is what an adopted Navidrome would be handed.
    testing::writeText(inData("state.json"),
                       json{{"musicFolder", music}, {"user", "sonwick"}, {"pass", pass}}.dump(), 0600);
    std::remove((root / "lookup.jsonl").c_str());

    start();
    const std::string expected = "Another program is using port " + std::to_string(navPort) + ".";
    json v = waitFor("", expected);
    EXPECT_EQ(v.value("error", ""), expected) << v.dump() << server->err();
    EXPECT_NE(v.value("phase", ""), "ready");
    EXPECT_NE(v.value("phase", ""), "creds");
    EXPECT_TRUE(processesWith(config()).empty()) << "a Navidrome was started anyway";
    server->signal(SIGTERM);
    EXPECT_EQ(server->waitExit(10s), 0);
    server.reset();

    EXPECT_TRUE(lookupRequests().empty()) << testing::readText(root / "lookup.jsonl");
    std::string seen = c.seen(*this, *stranger);
    EXPECT_NE(seen.find("/rest/ping.view"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("createAdmin"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(pass), std::string::npos) << seen;
    json st = savedState();
    EXPECT_EQ(st["pass"], pass);
    EXPECT_EQ(st["existingNavidrome"], false);
    EXPECT_EQ(st["id"], "");
  }
}

TEST_F(Robustness, ARefusedFirstAccountKeepsItsPasswordForTheNextStart) {
  env["FAKE_NAVIDROME_CREATE_STATUS"] = "500";
  start();
  json v = waitFor("", "Couldn't create the Sonwick sign-in.");
  ASSERT_EQ(v.value("error", ""), "Couldn't create the Sonwick sign-in.") << v.dump() << server->err();
  EXPECT_EQ(v["phase"], "working");
  const std::string pass = savedState()["pass"];
  EXPECT_EQ(pass.size(), 24u);
  EXPECT_TRUE(std::all_of(pass.begin(), pass.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
  })) << pass;
  EXPECT_NE(testing::readText(inData("navidrome-data/fake-navidrome-requests")).find("POST /auth/createAdmin 500"),
            std::string::npos);

  // Stopped, and Navidrome gone too, so that the next start makes a fresh one that
  // takes the account.
  server->signal(SIGTERM);
  ASSERT_EQ(server->waitExit(10s), 0);
  server.reset();
  killAll(config());
  ASSERT_TRUE(testing::eventually([&] { return !answers(navPort); }));
  env["FAKE_NAVIDROME_CREATE_STATUS"] = std::nullopt;

  start();
  v = waitFor("ready");
  ASSERT_EQ(v["phase"], "ready") << v.dump() << server->err();
  EXPECT_EQ(savedState()["pass"], pass);
  json users = json::parse(testing::readText(inData("navidrome-data/fake-navidrome-users.json")));
  EXPECT_EQ(users, json::array({{{"username", "sonwick"}, {"password", pass}}}));
}

// What must survive once saved: the password and the lookup service's keys.
struct Kept {
  std::map<std::string, std::string> values;  // member -> first non-empty value seen
  bool fileSeen = false;
};

// Checks state.json after something may have cut a write short: whole, valid JSON,
// every member there, and nothing saved before gone or changed.
void checkState(const std::string& path, Kept& kept, const std::string& when) {
  SCOPED_TRACE(when);
  if (!testing::exists(path)) {
    EXPECT_FALSE(kept.fileSeen) << "state.json disappeared";
    return;
  }
  kept.fileSeen = true;
  const std::string text = testing::readText(path);
  json st = json::parse(text, nullptr, false);
  ASSERT_TRUE(st.is_object()) << "not a JSON object: " << text;
  for (const char* member : kStateMembers) EXPECT_TRUE(st.contains(member)) << member << " missing: " << text;
  for (const char* member : {"pass", "id", "writeKey", "readKey"}) {
    std::string now = st.value(member, "");
    auto [it, fresh] = kept.values.try_emplace(member, now);
    if (!fresh && !it->second.empty()) {
      EXPECT_EQ(now, it->second) << member << " lost or replaced: " << text;
    } else {
      it->second = now;
    }
  }
}

// How far a first run had got, from what it saved.
std::string stage(const std::string& path) {
  if (!testing::exists(path)) return "absent";
  json st = json::parse(testing::readText(path), nullptr, false);
  if (!st.is_object()) return "broken";
  if (!st.value("lastUrl", "").empty()) return "published";
  if (!st.value("id", "").empty()) return "registered";
  if (!st.value("pass", "").empty()) return "password";
  return "started";
}

TEST_F(Robustness, KillsAndSecondCopiesDuringFirstRunsLoseNothing) {
  constexpr int kKills = 100;
  constexpr int kSecondCopies = 20;
  constexpr int kKillsPerRound = 4;
  // Unhindered, a first run here saves state.json at about 0.1 s and the password
  // and keys at 0.8 to 0.9 s on a loaded machine, and a run resumed with its
  // Navidrome already up gets there sooner; kills land anywhere up to a little past.
  constexpr int kLatestKillMs = 1000;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment(0, kLatestKillMs);
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Start at login is left out: launchctl's stand-in costs half a second a start
  // here and writes nothing to state.json.
  ::unlink((root / "bin/launchctl").c_str());

  std::map<std::string, int> killsBy;  // how far the run had got, by what was saved
  int kills = 0, rounds = 0;
  for (; (kills < kKills || rounds < kSecondCopies) && !HasFailure(); ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    TempDir folder;
    useDataFolder(folder.path());
    // Run as the start-at-login agent runs it, from the installed copy in the data
    // folder: start-up then skips copying the program (over half a second per
    // start here), and the kills land in the setup itself.
    program = inData("Sonwick Server");
    std::filesystem::copy_file(SONWICK_SERVER_BIN, program);
    Kept kept;
    // Kills while the first run is still under way: once it has published, the
    // next round begins.
    for (int k = 0; k < kKillsPerRound && kills < kKills && !HasFailure(); ++k) {
      auto copy = launch();
      const int at = moment(rng);
      std::this_thread::sleep_for(std::chrono::milliseconds(at));
      copy->signal(SIGKILL);
      ASSERT_TRUE(copy->waitExit(10s));
      ++kills;
      checkState(inData("state.json"), kept, "after a kill at " + std::to_string(at) + " ms");
      const std::string reached = stage(inData("state.json"));
      ++killsBy[reached];
      if (reached == "published") break;
    }

    // Then a run to the end, with a second copy started part-way through. It finds
    // the data folder taken even on a control address of its own, and ends.
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng) / 2));
    auto second = testing::runProgram(program, args(testing::freePort()), testing::environWith(env), 15s);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_FALSE(second.timedOut);
    EXPECT_NE(second.err.find("Sonwick Server is already running."), std::string::npos) << second.err;
    checkState(inData("state.json"), kept, "after a second copy");

    json v = waitFor("ready");
    EXPECT_EQ(v.value("phase", ""), "ready") << v.dump() << server->err();
    checkState(inData("state.json"), kept, "at ready");
    for (const char* member : {"pass", "id", "writeKey", "readKey"}) EXPECT_NE(kept.values[member], "") << member;
    EXPECT_EQ(savedState()["lastUrl"], tunnelURL);
    EXPECT_EQ(processesWith(config()).size(), 1u);
    // The account Navidrome holds is the saved one, whatever the kills cut short.
    json users = json::parse(testing::readText(inData("navidrome-data/fake-navidrome-users.json")));
    EXPECT_EQ(users, json::array({{{"username", "sonwick"}, {"password", kept.values["pass"]}}}));

    server->signal(SIGTERM);
    EXPECT_EQ(server->waitExit(10s), 0);
    server.reset();
    killAll(config());
  }
  // Where the kills fell, for the record (they are random, so nothing is asserted).
  std::string spread;
  for (const auto& [name, n] : killsBy) spread += name + "=" + std::to_string(n) + " ";
  RecordProperty("kills", spread);
  std::cout << kills << " kills in " << rounds << " rounds; after them state.json was " << spread << "\n";
}

}  // namespace
}  // namespace sonwick

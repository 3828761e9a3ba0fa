// korvanectl's parts that need no broker: the command line and the envelopes it builds, the
// answers a device owes, and what is printed. The program itself is driven against real agents
// in tests/blackbox/test_ctl.py.
#include <gtest/gtest.h>

#include "ctl/answers.hpp"
#include "ctl/command_line.hpp"
#include "ctl/report.hpp"

namespace korvane::ctl {
namespace {

// Checks korvanectl from its words to its output without a broker. parse turns arguments and a
// given environment into an Invocation, whose envelope, answer rule and devices are compared with
// tables. The answer tests feed hand-built result texts to an AnswerBook, which pairs them with
// devices by topic and request id and decides when a command is finished. The report tests then
// read such a book to produce lines, a summary and an exit status, and the last one covers the
// cleaning and cutting of device text.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// The default environment supplies a broker, so a case can leave out --broker and fail, or
// succeed, for its own reason. Passing an environment replaces the default entirely.
Expected<Invocation> parse(std::initializer_list<const char*> args, Environment env = {{"KORVANECTL_BROKER", ":1883"}}) {
    return parseCommandLine(words(args), env);
}

// The text must be readable JSON, since the result is dereferenced without a check.
Json json(std::string_view text) { return *readJson(text); }

// Words after "--" are joined with single spaces: uname and -a become "uname -a". For systemd the
// first word is the verb and the rest become the service text. Where --name is left out of a
// deploy, appName takes the value of --app, and docker rm fills in the image from --name. A send
// envelope loses the requestId and assetCode it came with.
TEST(CtlCommandLine, EachCommandBuildsItsEnvelope) {
    struct Case {
        // An initializer_list does not own its words; they live as long as the cases array that is
        // braced in the test, so a Case must not outlive it.
        std::initializer_list<const char*> args;
        const char* envelope;
        // The rule follows from the command: config get counts the read-back alone, a config
        // change expects the change and the read-back, a deploy expects a read-back after success,
        // and the others expect one answer.
        Answers answers;
    };
    const Case cases[] = {
        {{"bash", "0012", "--", "uname", "-a"}, R"({"cmdType":"bash","cmdInfo":{"cmd":"uname -a"}})", Answers::One},
        {{"systemd", "0012", "--", "restart", "a.service", "b.service"},
         R"({"cmdType":"systemd","cmdInfo":{"cmd":"restart","service":"a.service b.service"}})", Answers::One},
        {{"deploy", "--url", "http://h/demo.tar.gz", "--type", "tar.gz", "--app", "demo", "0012"},
         R"({"cmdType":"deploy","cmdInfo":{"app":"demo","appName":"demo","fileUrl":"http://h/demo.tar.gz","fileType":"tar.gz"}})",
         Answers::ReadBackOnSuccess},
        {{"deploy", "--url=u", "--type=zip", "--app=d", "--name=n", "--sub-type=s", "0012"},
         R"({"cmdType":"deploy","subCmdType":"s","cmdInfo":{"app":"d","appName":"n","fileUrl":"u","fileType":"zip"}})",
         Answers::ReadBackOnSuccess},
        {{"delete", "--app", "demo", "0012"}, R"({"cmdType":"delete","cmdInfo":{"appName":"demo"}})", Answers::One},
        {{"start", "--app", "demo", "0012"}, R"({"cmdType":"appStart","cmdInfo":{"appName":"demo"}})", Answers::One},
        {{"stop", "--app", "demo", "0012"}, R"({"cmdType":"appStop","cmdInfo":{"appName":"demo"}})", Answers::One},
        {{"pid", "--app", "demo", "0012"}, R"({"cmdType":"pid","cmdInfo":{"appName":"demo"}})", Answers::One},
        {{"config", "get", "--app", "demo", "0012"},
         R"({"cmdType":"config","cmdInfo":{"cmd":"yaml","appName":"demo","fileName":"..","parameter":{}}})",
         Answers::ReadBackOnly},
        // --set values read as JSON when they are, else as text; --param and --set merge.
        {{"config", "json", "--app", "demo", "--file", "a.json", "--param", R"({"a":[1]})", "--set", "port=9090",
          "--set", "name=cam 1", "--set", "on=true", "0012"},
         R"({"cmdType":"config","cmdInfo":{"cmd":"json","appName":"demo","fileName":"a.json","parameter":{"a":[1],"port":9090,"name":"cam 1","on":true}}})",
         Answers::ChangeAndReadBack},
        {{"config", "yaml", "--app", "demo", "--file", "a.yaml", "--set", "fps=15", "0012"},
         R"({"cmdType":"config","cmdInfo":{"cmd":"yaml","appName":"demo","fileName":"a.yaml","parameter":{"fps":15}}})",
         Answers::ChangeAndReadBack},
        {{"config", "add", "--app", "demo", "--file", "new.json", "--param", R"({"x":null})", "0012"},
         R"({"cmdType":"config","cmdInfo":{"cmd":"jsonAdd","appName":"demo","fileName":"new.json","parameter":{"x":null}}})",
         Answers::ChangeAndReadBack},
        {{"docker", "run", "--image", "reg/m:1", "--name", "m", "--port", "8080:80", "--port", "53:53/udp", "--env",
          "A=1", "0012"},
         R"({"cmdType":"docker","cmdInfo":{"cmd":"run","image":"reg/m:1","name":"m","options":{"ports":[{"hostPort":8080,"containerPort":80,"protocol":"tcp"},{"hostPort":53,"containerPort":53,"protocol":"udp"}],"env":{"A":"1"}}}})",
         Answers::One},
        // The device wants an image and both option members for rm too.
        {{"docker", "rm", "--name", "m", "0012"},
         R"({"cmdType":"docker","cmdInfo":{"cmd":"rm","image":"m","name":"m","options":{"ports":[],"env":{}}}})",
         Answers::One},
        {{"send", "0012", "--", R"({"cmdType":"config","cmdInfo":{"cmd":"json"},"requestId":"theirs","assetCode":"x"})"},
         R"({"cmdType":"config","cmdInfo":{"cmd":"json"}})", Answers::ChangeAndReadBack},
    };
    for (const Case& c : cases) {
        auto invocation = parse(c.args);
        // Stops the test here on a failure, because the lines below dereference the invocation.
        ASSERT_TRUE(invocation) << *c.args.begin() << ": " << invocation.error().message;
        EXPECT_EQ(invocation->request.envelope, json(c.envelope)) << *c.args.begin();
        EXPECT_EQ(invocation->request.answers, c.answers) << *c.args.begin();
        // The same single device is expected throughout, which also shows that the words after
        // "--" were not taken for devices.
        EXPECT_EQ(invocation->devices, words({"0012"}));
    }
}

// Options win over the environment: --user ops hides KORVANE_MQTT_USER, while the certificate and
// key, given by no option, come from their variables.
TEST(CtlCommandLine, OptionsBeforeTheCommandAndDevicesAfterIt) {
    auto invocation = parse({"--broker", "tls://broker:8883", "--json", "--timeout", "30", "--user", "ops", "-f",
                             "fleet.txt", "bash", "0012", "0013", "--", "uptime"},
                            {{"KORVANE_MQTT_USER", "ignored"}, {"KORVANE_MQTT_CERT", "/c.pem"}, {"KORVANE_MQTT_KEY", "/k.pem"}});
    ASSERT_TRUE(invocation) << invocation.error().message;
    EXPECT_EQ(invocation->connection.broker, "tls://broker:8883");
    EXPECT_EQ(invocation->connection.user, "ops");
    EXPECT_EQ(invocation->connection.certificate, "/c.pem");
    EXPECT_EQ(invocation->connection.key, "/k.pem");
    EXPECT_TRUE(invocation->json);
    EXPECT_EQ(invocation->timeout, std::chrono::seconds(30));
    // Parsing records the file's name; its codes are not merged into devices at this stage.
    EXPECT_EQ(invocation->deviceFiles, words({"fleet.txt"}));
    EXPECT_EQ(invocation->devices, words({"0012", "0013"}));

    // After "--", a command without arguments takes devices, even ones that look like options.
    auto dashed = parse({"pid", "--app", "a", "--", "-7"});
    ASSERT_TRUE(dashed) << dashed.error().message;
    EXPECT_EQ(dashed->devices, words({"-7"}));

    // Help is a successful parse, although the required --image and --name and the devices are
    // missing, so it has to be looked at before the rest of the invocation is used.
    auto help = parse({"docker", "run", "--help"});
    ASSERT_TRUE(help);
    ASSERT_TRUE(help->help);
    // Compares the start of the usage line, which leaves the wording of the remaining options free
    // to change.
    EXPECT_NE(help->help->find("usage: korvanectl [OPTIONS] docker run --image IMAGE"), std::string::npos);
}

// The message is compared in full, so a case also fixes which check speaks first when several
// could: config json without a change is told about the change, not about its devices.
TEST(CtlCommandLine, MistakesAreUsageErrorsBeforeAnythingIsSent) {
    struct Case {
        std::initializer_list<const char*> args;
        const char* error;
    };
    // A slash would add a topic level and "+" is an MQTT wildcard, so neither may be in an asset
    // code. A unit such as "a;b c" is refused because units are joined with spaces, and the device
    // could not tell it from two. Port 0 and a timeout of 0 lie below their ranges, and standard
    // input can be read for one purpose per run.
    const Case cases[] = {
        {{}, "no command; see korvanectl --help"},
        {{"reboot", "0012"}, "unknown command \"reboot\"; see korvanectl --help"},
        {{"config", "drop", "0012"}, "unknown command \"config drop\"; see korvanectl --help"},
        {{"bash", "--", "ls"}, "no devices: name their asset codes or give -f FILE"},
        {{"bash", "0012"}, "bash: the command line goes after \"--\""},
        {{"bash", "dev/1", "--", "ls"}, "asset code \"dev/1\": '+', '#', '/' and control characters cannot be in a topic level"},
        {{"bash", "+", "--", "ls"}, "asset code \"+\": '+', '#', '/' and control characters cannot be in a topic level"},
        {{"systemd", "0012", "--", "restart"}, "systemd: a verb and at least one unit go after \"--\""},
        {{"systemd", "0012", "--", "restart", "a;b c"}, "systemd: argument \"a;b c\" is empty or holds white space"},
        {{"deploy", "--type", "zip", "--app", "a", "0012"}, "--url is required"},
        {{"pid", "0012"}, "--app is required"},
        {{"pid", "--app"}, "option --app needs a value"},
        {{"pid", "--app", "a", "--colour", "0012"}, "unknown option --colour"},
        {{"config", "json", "--app", "a", "--file", "f", "0012"}, "nothing to change: give --set KEY=VALUE or --param OBJECT"},
        {{"config", "json", "--app", "a", "--file", "f", "--param", "[1]", "0012"}, "--param: expected a JSON object"},
        {{"config", "json", "--app", "a", "--file", "f", "--set", "=1", "0012"}, "--set =1: expected KEY=VALUE"},
        {{"docker", "run", "--image", "i", "--name", "n", "--port", "80", "0012"},
         "--port 80: expected HOST:CONTAINER[/tcp|/udp|/sctp]"},
        {{"docker", "run", "--image", "i", "--name", "n", "--port", "0:80", "0012"},
         "--port 0:80: expected HOST:CONTAINER[/tcp|/udp|/sctp]"},
        {{"send", "0012", "--", "[]"}, "envelope: expected a JSON object"},
        {{"send", "0012", "--", "{\"cmdInfo\":{}}"}, "envelope: \"cmdType\" must be a text"},
        {{"--timeout", "0", "pid", "--app", "a", "0012"}, "--timeout 0: expected whole seconds from 1 to 86400"},
        {{"--password", "x", "pid", "--app", "a", "0012"},
         "--password would show in the process list; use --password-file or KORVANE_MQTT_PASSWORD"},
        {{"--broker", "tcp://u:secret@h:1883", "pid", "--app", "a", "0012"},
         "--broker: a password in the URL would show in the process list; use --password-file or KORVANE_MQTT_PASSWORD"},
        {{"--broker", "amqp://h:1", "pid", "--app", "a", "0012"}, "--broker amqp://h:1: unknown protocol"},
        {{"-f", "-", "send", "--envelope-file", "-"},
         "standard input can give the devices (-f -) or the envelope (--envelope-file -), not both"},
        {{"--cert", "c.pem", "pid", "--app", "a", "0012"},
         "client key: not set beside client certificate c.pem (--cert and --key, or KORVANE_MQTT_CERT and "
         "KORVANE_MQTT_KEY)"},
    };
    for (const Case& c : cases) {
        auto invocation = parse(c.args);
        // The first case has no words, so its begin() must not be dereferenced for the message.
        ASSERT_FALSE(invocation) << (c.args.size() ? *c.args.begin() : "(none)");
        EXPECT_EQ(invocation.error().message, c.error);
    }
    // The empty environment takes away the default broker; the rest of the command is valid, which
    // leaves the broker as the one thing missing.
    auto noBroker = parse({"pid", "--app", "a", "0012"}, {});
    ASSERT_FALSE(noBroker);
    EXPECT_EQ(noBroker.error().message, "no broker: give --broker URL or set KORVANECTL_BROKER");
}

TEST(CtlCommandLine, DeviceFilesAndDuplicates) {
    // Comment lines, blank lines, surrounding spaces and a carriage return are dropped. Duplicates
    // stay in at this step.
    auto devices = devicesFromText("# fleet\n0012\n  0013 \r\n\n0012\n");
    ASSERT_TRUE(devices);
    EXPECT_EQ(*devices, words({"0012", "0013", "0012"}));
    // Merging keeps the first appearance, command line before file: 0013, 0099 followed by 0012,
    // 0013, 0012 gives 0013, 0099, 0012.
    auto merged = mergeDevices(words({"0013", "0099"}), *devices);
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, words({"0013", "0099", "0012"}));
    // One bad code refuses the whole text, and the good code before it is not returned.
    EXPECT_FALSE(devicesFromText("0012\nbad#code\n"));
    // No device from either source is an error, not an empty list.
    EXPECT_FALSE(mergeDevices({}, {}));
}

// The message is inserted as raw JSON, so it brings its own quotes and the default is an empty
// JSON string. The other texts go between quotes as they are and must need no escaping.
std::string result(const std::string& device, const std::string& requestId, const std::string& subCommand,
                   int succeed, int statusCode, const std::string& message = "\"\"", const std::string& error = "") {
    return R"({"assetCode":")" + device + R"(","requestId":")" + requestId +
           R"(","result":{"command":"x","subCommand":")" + subCommand + R"(","message":)" + message +
           R"(},"status":{"succeed":)" + std::to_string(succeed) + R"(,"statusCode":)" +
           std::to_string(statusCode) + R"(,"errMsg":")" + error + R"("}})";
}

// The sub-command get marks a read-back. Under ChangeAndReadBack a 404 finishes the command at
// once, but after a 400 the get is still awaited, and the outcome stays Failed even when that get
// succeeds. Under ReadBackOnly the yaml failure decides nothing and the get alone gives the
// outcome.
TEST(CtlAnswers, EachRuleKnowsWhenADeviceHasAnswered) {
    struct Case {
        Answers rule;
        std::vector<std::string> results;  // of device 0012, request P-1
        bool complete;
        Outcome outcome;
    };
    // The request id is the book's prefix and the device's position counted from one, so device 0
    // of book P answers to P-1.
    const auto ok = [](const char* sub) { return result("0012", "P-1", sub, 1, 200); };
    const auto failed = [](const char* sub, int code) { return result("0012", "P-1", sub, 0, code); };
    const Case cases[] = {
        {Answers::One, {ok("uname")}, true, Outcome::Succeeded},
        {Answers::One, {failed("uname", 400)}, true, Outcome::Failed},
        {Answers::ChangeAndReadBack, {ok("json")}, false, Outcome::NoAnswer},
        {Answers::ChangeAndReadBack, {ok("json"), ok("get")}, true, Outcome::Succeeded},
        {Answers::ChangeAndReadBack, {failed("json", 400), ok("get")}, true, Outcome::Failed},
        {Answers::ChangeAndReadBack, {failed("config", 404)}, true, Outcome::Failed},
        {Answers::ReadBackOnSuccess, {failed("deploy", 400)}, true, Outcome::Failed},
        {Answers::ReadBackOnSuccess, {ok("deploy")}, false, Outcome::NoAnswer},
        {Answers::ReadBackOnSuccess, {ok("deploy"), ok("get")}, true, Outcome::Succeeded},
        {Answers::ReadBackOnly, {failed("yaml", 400)}, false, Outcome::NoAnswer},
        {Answers::ReadBackOnly, {failed("yaml", 400), ok("get")}, true, Outcome::Succeeded},
        {Answers::ReadBackOnly, {failed("yaml", 400), failed("get", 400)}, true, Outcome::Failed},
    };
    for (const Case& c : cases) {
        AnswerBook book(words({"0012"}), c.rule, "P");
        // Each text must be accepted, which also proves that the command was still open before the
        // last one arrived. The return value holds the device's index, and index 0 counts as
        // accepted too.
        for (const std::string& text : c.results) EXPECT_TRUE(book.accept("/korvane/0012/result", json(text), {}));
        EXPECT_EQ(book.at(0).complete, c.complete) << c.results.front();
        // A book that is not complete reports NoAnswer, even when it already holds a successful
        // first result.
        EXPECT_EQ(book.outcome(0), c.outcome) << c.results.front();
    }
}

// Topic and request id have to belong to the same device: P-2 is valid for 0013 but refused on the
// topic of 0012.
TEST(CtlAnswers, OnlyTheDevicesOwnResultsAreTaken) {
    AnswerBook book(words({"0012", "0013"}), Answers::One, "P");
    EXPECT_EQ(book.at(1).requestId, "P-2");
    EXPECT_FALSE(book.accept("/korvane/0012/result", json(result("0012", "other", "x", 1, 200)), {}));
    // Another device's request id on this device's topic.
    EXPECT_FALSE(book.accept("/korvane/0012/result", json(result("0013", "P-2", "x", 1, 200)), {}));
    // A result that is JSON but not an object is refused without failing the book.
    EXPECT_FALSE(book.accept("/korvane/0012/result", json("[1]"), {}));
    // The value is the index in the book, here 1 for the second device.
    EXPECT_EQ(book.accept("/korvane/0013/result", json(result("0013", "P-2", "x", 1, 200)), {}), 1u);
    // A second answer to a finished command changes nothing.
    EXPECT_FALSE(book.accept("/korvane/0013/result", json(result("0013", "P-2", "x", 0, 400)), {}));
    EXPECT_EQ(book.outcome(1), Outcome::Succeeded);
    // 0012 is still open after its refused results, so one of the two devices is settled.
    EXPECT_EQ(book.settled(), 1u);
    // Results that never complete a read-back-only command are kept up to a bound.
    AnswerBook flooded(words({"0012"}), Answers::ReadBackOnly, "F");
    // Of the 100 results sent, the first few are accepted and the others refused, which keeps a
    // talkative device from filling memory.
    size_t kept = 0;
    for (int i = 0; i < 100; ++i)
        if (flooded.accept("/korvane/0012/result", json(result("0012", "F-1", "yaml", 0, 400)), {})) ++kept;
    EXPECT_EQ(kept, 4u);
    // A command that could not be sent counts as settled, so a caller waiting for allSettled does
    // not wait for an answer that cannot come. 0013 was settled by its result above.
    book.markSendFailed(0, "not Connected");
    EXPECT_TRUE(book.allSettled());
}

// The three devices stand for a success, a failure and a silence, in that order, and the same book
// is read again after the silent one answers.
TEST(CtlReport, LinesSummaryAndExitStatus) {
    AnswerBook book(words({"0012", "0013", "07"}), Answers::One, "P");
    book.accept("/korvane/0012/result", json(result("0012", "P-1", "u", 1, 200, R"("Linux dev\n")")), {});
    book.accept("/korvane/0013/result", json(result("0013", "P-2", "u", 0, 400, R"("")", "exit status 3")), {});
    // An unanswered device outranks a failed one in the exit status; 0013 has failed already, yet
    // kExitNoAnswer is returned.
    EXPECT_EQ(exitStatus(book), kExitNoAnswer);
    // The width 4 is that of the longest asset code, and the message loses its closing line break.
    EXPECT_EQ(deviceLine(book, 0, 4, std::chrono::seconds(60), std::nullopt), "0012  200  0.00 s  Linux dev");
    EXPECT_EQ(deviceLine(book, 1, 4, std::chrono::seconds(60), std::nullopt), "0013  400  0.00 s  error: exit status 3");
    // The code 07 is padded to four columns, dashes take the place of the status code, and the
    // time shown is the full waiting limit.
    EXPECT_EQ(deviceLine(book, 2, 4, std::chrono::seconds(60), std::nullopt), "07    ---  60.00 s  no answer within 60 s");
    // The last argument limits the width: "0012  200  0." fills 13 columns and the ellipsis is the
    // 14th.
    EXPECT_EQ(deviceLine(book, 0, 4, std::chrono::seconds(60), 14), "0012  200  0.\xE2\x80\xA6");
    EXPECT_EQ(summaryLine(book, std::chrono::milliseconds(1520)),
              "3 devices: 1 succeeded, 1 failed, 1 did not answer (1.52 s)");
    EXPECT_EQ(noAnswerJson(book, 2, std::chrono::seconds(5)),
              R"({"assetCode":"07","error":"no answer within 5 s","requestId":"P-3"})");
    // The last open device answers now, so the failure of 0013 decides the exit status.
    book.accept("/korvane/07/result", json(result("07", "P-3", "u", 1, 200)), {});
    EXPECT_EQ(exitStatus(book), kExitFailure);
    AnswerBook good(words({"1"}), Answers::One, "Q");
    good.accept("/korvane/1/result", json(result("1", "Q-1", "u", 1, 200)), {});
    EXPECT_EQ(exitStatus(good), kExitSuccess);
}

// Device text is untrusted for a terminal: inner line breaks become a visible sign, closing ones
// go, a tab becomes a space and other control characters become U+FFFD. The letters of an escape
// sequence remain as plain text.
TEST(CtlReport, DeviceOutputCannotDriveTheTerminal) {
    EXPECT_EQ(printable("a\nb\r\nc\n\n"), "a \xE2\x8F\x8E b \xE2\x8F\x8E c");
    EXPECT_EQ(printable("\x1b]0;owned\x07\tx"), "\xEF\xBF\xBD]0;owned\xEF\xBF\xBD x");
    EXPECT_EQ(printable("\xC2\x9B" "31m"), "\xEF\xBF\xBD" "31m");  // C1 CSI
    // Accented letters share the lead byte C3 and must pass unchanged, so the filter has to work
    // on characters and not on single bytes.
    EXPECT_EQ(printable("d\xC3\xA9j\xC3\xA0"), "d\xC3\xA9j\xC3\xA0");
    // Width is counted in characters: d, é and j take three of the four columns and the ellipsis
    // the last, although the text is longer in bytes.
    EXPECT_EQ(fitToWidth("d\xC3\xA9j\xC3\xA0 vu", 4), "d\xC3\xA9j\xE2\x80\xA6");
    // A text that fits exactly is not cut, so no column is lost to an ellipsis.
    EXPECT_EQ(fitToWidth("abc", 3), "abc");
    EXPECT_EQ(fitToWidth("abc", 1), "\xE2\x80\xA6");
}

}  // namespace
}  // namespace korvane::ctl

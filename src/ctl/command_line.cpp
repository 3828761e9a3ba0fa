/*
 * Turns korvanectl's argument list into an Invocation: connection settings, devices and the JSON
 * request to send. parseCommandLine() takes common options up to the command, finds the command in
 * the table, collects its arguments in a Parsed and hands that to the command's builder. The
 * builders check their options and wrap a cmdInfo object in an envelope; answersTo() derives the
 * expected answers from it, except for config get, which states its own. Environment values then
 * fill connection fields still empty, before the broker and TLS checks. Errors are returned as
 * values, and the first one ends the parse.
 */
#include "ctl/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "mqtt/address.hpp"
#include "protocol/keys.hpp"

namespace korvane::ctl {
namespace {

// What the arguments of one command held: option values by name (without the dashes), the
// devices, and what followed "--" for the commands that take arguments there.
struct Parsed {
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::vector<std::string> devices;
    std::vector<std::string> trailing;

    // The last occurrence wins: "--app a --app b" yields b. Null means the option was not given,
    // while "--app=" yields a pointer to an empty string. back() needs a non-empty list, which
    // holds because parseCommandArguments() creates an entry only to push a value into it.
    const std::string* single(std::string_view name) const {
        auto found = values.find(name);
        return found == values.end() ? nullptr : &found->second.back();
    }
    // Keeps the occurrences in command-line order. The result is a reference even when the option
    // is absent, so the empty list is static to outlive the call.
    const std::vector<std::string>& all(std::string_view name) const {
        static const std::vector<std::string> none;
        auto found = values.find(name);
        return found == values.end() ? none : found->second;
    }
};

using Builder = Expected<Request> (*)(const Parsed&);

// One row of the command table. The texts serve helpText(), options and takesArguments steer
// parseCommandArguments(), and build makes the request once parsing is done.
struct CommandSpec {
    std::string_view name;
    std::string_view synopsis;  // after "korvanectl [OPTIONS] "
    std::string_view summary;
    std::string_view details;
    // Names stand without dashes, as optionWord() yields them. They are looked up before the
    // common options, so a name listed here hides a common option of the same name after this
    // command.
    std::vector<std::string_view> options;  // the command's own options, each taking a value
    bool takesArguments;                    // the words after "--" are the command's, not devices
    Builder build;
};

Error usage(std::string text) { return Error{std::move(text)}; }

Json envelope(std::string_view cmdType, Json cmdInfo) {
    return Json{{key::cmdType, std::string(cmdType)}, {key::cmdInfo, std::move(cmdInfo)}};
}

// The request of an envelope, answered as the read-back rule says.
Request requestFor(Json envelope) {
    // Has to be worked out before the envelope is moved into the Request on the next line.
    const Answers answers = answersTo(envelope);
    return Request{std::move(envelope), answers};
}

// A text member of an object; empty when absent or not a text.
std::string_view textMember(const Json& object, const char* name) {
    if (!object.is_object()) return {};
    auto found = object.find(name);
    // The view points into the object's own string, so it must not be used after the object is
    // changed, moved or destroyed.
    return found != object.end() && found->is_string() ? std::string_view(found->get_ref<const std::string&>())
                                                       : std::string_view();
}

// An empty value counts as missing, so "--app=" is refused just like no --app.
Expected<std::string> required(const Parsed& parsed, std::string_view option) {
    const std::string* value = parsed.single(option);
    if (!value || value->empty()) return usage("--" + std::string(option) + " is required");
    return *value;
}

// Word boundaries are not kept: the arguments ls and "my file" become "ls my file", which a shell
// reads as three words. An argument that needs quoting on the device must carry its quotes within
// it.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

bool holdsWhiteSpace(std::string_view text) {
    return text.find_first_of(" \t\n\r\v\f") != std::string_view::npos;
}

// "KEY=VALUE": the value as JSON when it reads as JSON (9090, true, {"a":1}, "text"), else as
// the text itself, so "--set name=cam1" needs no quotes.
Expected<std::pair<std::string, Json>> keyValue(std::string_view option, const std::string& text, bool jsonValue) {
    // The first '=' splits, so "url=a=b" has the key url and the value "a=b". A text starting with
    // '=' has no key and is refused.
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        return usage("--" + std::string(option) + " " + text + ": expected KEY=VALUE");
    std::string value = text.substr(equals + 1);
    // --set asks for JSON values, so port=9090 becomes the number 9090. --env does not, so
    // PORT=9090 stays the text "9090".
    if (jsonValue) {
        if (auto read = readJson(value)) return std::pair{text.substr(0, equals), std::move(*read)};
    }
    return std::pair{text.substr(0, equals), Json(std::move(value))};
}

Expected<Request> buildBash(const Parsed& parsed) {
    if (parsed.trailing.empty()) return usage("bash: the command line goes after \"--\"");
    return requestFor(envelope(commands::bash, {{key::cmd, joined(parsed.trailing)}}));
}

Expected<Request> buildSystemd(const Parsed& parsed) {
    if (parsed.trailing.size() < 2) return usage("systemd: a verb and at least one unit go after \"--\"");
    // The device splits both fields at white space: an argument holding some would arrive as
    // several.
    for (const std::string& word : parsed.trailing)
        if (word.empty() || holdsWhiteSpace(word))
            return usage("systemd: argument \"" + word + "\" is empty or holds white space");
    // The first word is the verb and the rest are units: "restart a b" sends cmd "restart" and
    // service "a b". The size check above guarantees at least one unit.
    std::vector<std::string> units(parsed.trailing.begin() + 1, parsed.trailing.end());
    return requestFor(envelope(commands::systemd, {{key::cmd, parsed.trailing.front()}, {key::service, joined(units)}}));
}

Expected<Request> buildDeploy(const Parsed& parsed) {
    auto url = required(parsed, "url");
    if (!url) return url.error();
    auto type = required(parsed, "type");
    if (!type) return type.error();
    auto app = required(parsed, "app");
    if (!app) return app.error();
    const std::string* name = parsed.single("name");
    Json info{{key::app, *app}, {key::appName, name ? *name : *app}, {key::fileUrl, *url}, {key::fileType, *type}};
    if (const std::string* image = parsed.single("image")) info[key::image] = *image;
    Request request = requestFor(envelope(commands::deploy, std::move(info)));
    // The sub-type sits beside cmdType, not inside cmdInfo. Adding it after requestFor() does not
    // affect the expected answers, since answersTo() looks only at cmdType and the cmd inside
    // cmdInfo.
    if (const std::string* subType = parsed.single("sub-type")) request.envelope[key::subCmdType] = *subType;
    return request;
}

// A Builder is a plain function pointer that receives nothing but the Parsed, so the command type
// comes in as a template argument. Each instantiation is a function of its own that the table can
// point to.
template <const char* CmdType>
Expected<Request> buildAppCommand(const Parsed& parsed) {
    auto app = required(parsed, "app");
    if (!app) return app.error();
    return requestFor(envelope(CmdType, {{key::appName, *app}}));
}

// --param lays the base and --set writes over it, whatever their order on the command line:
// --param {"a":1} with --set a=2 gives {"a":2}. When one key is set twice, the later --set wins.
Expected<Json> parameterOf(const Parsed& parsed) {
    Json parameter = Json::object();
    if (const std::string* text = parsed.single("param")) {
        auto read = readJson(*text);
        if (!read) return usage("--param: " + read.error().message);
        if (!read->is_object()) return usage("--param: expected a JSON object");
        parameter = std::move(*read);
    }
    for (const std::string& setting : parsed.all("set")) {
        auto member = keyValue("set", setting, true);
        if (!member) return member.error();
        parameter[member->first] = std::move(member->second);
    }
    // An empty parameter object still rewrites the whole file in the device's own layout.
    if (parameter.empty()) return usage("nothing to change: give --set KEY=VALUE or --param OBJECT");
    return parameter;
}

// The config changes share one cmdType and differ in the cmd inside cmdInfo, which is where
// answersTo() looks for it. As in buildAppCommand, the template argument supplies what the
// function pointer cannot.
template <const char* Cmd>
Expected<Request> buildConfigChange(const Parsed& parsed) {
    auto app = required(parsed, "app");
    if (!app) return app.error();
    auto file = required(parsed, "file");
    if (!file) return file.error();
    auto parameter = parameterOf(parsed);
    if (!parameter) return parameter.error();
    Json info{{key::cmd, Cmd}, {key::appName, *app}, {key::fileName, *file}, {key::parameter, std::move(*parameter)}};
    return requestFor(envelope(commands::config, std::move(info)));
}

// The device has no command that only reads an application's configuration; it sends the
// read-back after every change, refused ones included. A change of the file ".." is refused
// before any file is opened ("it does not name a file inside the application directory"), so
// nothing on the device is read or written but the listing itself.
Expected<Request> buildConfigGet(const Parsed& parsed) {
    auto app = required(parsed, "app");
    if (!app) return app.error();
    Json info{{key::cmd, commands::configYaml}, {key::appName, *app}, {key::fileName, ".."},
              {key::parameter, Json::object()}};
    // Does not go through requestFor(): the envelope looks like an ordinary YAML change, and
    // answersTo() has no case that gives ReadBackOnly. With another rule the refusal of ".." would
    // count as the answer and make the outcome a failure.
    return Request{envelope(commands::config, std::move(info)), Answers::ReadBackOnly};
}

// HOST:CONTAINER or HOST:CONTAINER/PROTOCOL, ports 1 to 65535.
Expected<Json> portEntry(const std::string& text) {
    const Error wrong = usage("--port " + text + ": expected HOST:CONTAINER[/tcp|/udp|/sctp]");
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return wrong;
    // The search starts at the colon, so a slash before it stays in the host part and fails the
    // number check: "80/tcp:80" is refused.
    const size_t slash = text.find('/', colon);
    const std::string protocol = slash == std::string::npos ? "tcp" : text.substr(slash + 1);
    if (protocol != "tcp" && protocol != "udp" && protocol != "sctp") return wrong;
    // from_chars stops at the first character that is not a digit, so the end check is what
    // refuses "80x". An empty part or a number too big for int sets ec, and 0, negative numbers
    // and 70000 fail the range test.
    const auto port = [](std::string_view digits) -> std::optional<int> {
        int value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc{} || end != digits.data() + digits.size() || value < 1 || value > 65535) return std::nullopt;
        return value;
    };
    const auto host = port(std::string_view(text).substr(0, colon));
    // For "8080:80/udp" the colon is at 4 and the slash at 7, so the container port is the 7 - 4 -
    // 1 = 2 characters from position 5, "80". Without a slash it runs to the end of the text.
    const auto container = port(std::string_view(text).substr(colon + 1, slash == std::string::npos ? std::string::npos
                                                                                                    : slash - colon - 1));
    if (!host || !container) return wrong;
    return Json{{"hostPort", *host}, {"containerPort", *container}, {"protocol", protocol}};
}

// The device requires "ports" (a list) and "env" (an object) for both commands.
Expected<Json> containerOptions(const Parsed& parsed) {
    // Starting from an explicit array, and an explicit object for env, keeps both fields present
    // with the right type when no --port or --env is given; a default Json would be null.
    Json ports = Json::array();
    for (const std::string& text : parsed.all("port")) {
        auto entry = portEntry(text);
        if (!entry) return entry.error();
        ports.push_back(std::move(*entry));
    }
    Json environment = Json::object();
    for (const std::string& text : parsed.all("env")) {
        auto member = keyValue("env", text, false);
        if (!member) return member.error();
        // A repeated variable keeps its last value, while repeated --port entries are all passed
        // on.
        environment[member->first] = std::move(member->second);
    }
    return Json{{key::ports, std::move(ports)}, {key::env, std::move(environment)}};
}

Expected<Request> buildDockerRun(const Parsed& parsed) {
    auto image = required(parsed, "image");
    if (!image) return image.error();
    auto name = required(parsed, "name");
    if (!name) return name.error();
    auto options = containerOptions(parsed);
    if (!options) return options.error();
    return requestFor(
        envelope(commands::docker, {{key::cmd, "run"}, {key::image, *image}, {key::name, *name}, {key::options, *options}}));
}

// The device checks that an image is named for "rm" too, and uses only the name.
Expected<Request> buildDockerRm(const Parsed& parsed) {
    auto name = required(parsed, "name");
    if (!name) return name.error();
    const std::string* image = parsed.single("image");
    // The table gives "docker rm" neither --port nor --env, so this yields the empty list and
    // empty object the device asks for.
    auto options = containerOptions(parsed);
    if (!options) return options.error();
    Json info{{key::cmd, "rm"}, {key::image, image ? *image : *name}, {key::name, *name}, {key::options, *options}};
    return requestFor(envelope(commands::docker, std::move(info)));
}

Expected<Request> buildSend(const Parsed& parsed) {
    // The envelope is unknown at this point, so the Request is only a placeholder.
    // parseCommandLine() passes the file name on in envelopeFile, and requestFromEnvelope()
    // applies to a text the same checks as an envelope given after "--".
    if (parsed.single("envelope-file")) {
        if (!parsed.trailing.empty()) return usage("send: give the envelope after \"--\" or in --envelope-file, not both");
        return Request{};  // read by the caller
    }
    // The envelope must arrive as a single argument, so it has to be quoted in the shell. Words
    // split at blanks are refused, not joined as they are for bash.
    if (parsed.trailing.size() != 1) return usage("send: one JSON envelope goes after \"--\"");
    return requestFromEnvelope(parsed.trailing.front());
}

// Built on the first call and kept until exit, so the pointers findCommand() returns stay valid. A
// command needs a row here to be found and listed in the help; a new family with two-word names
// also needs its first word added to the test in commandName().
const std::vector<CommandSpec>& commands() {
    static const std::vector<CommandSpec> table{
        {"bash", "bash DEVICE... -- COMMAND LINE...", "run a shell command line",
         "The words after \"--\" are joined with blanks into one line, which each device runs\n"
         "with sh -c; its standard output is the message.\n",
         {}, true, buildBash},
        {"systemd", "systemd DEVICE... -- VERB UNIT...", "run systemctl with a verb and units",
         "Each device runs systemctl VERB UNIT... directly, without a shell.\n", {}, true, buildSystemd},
        {"deploy", "deploy --url URL --type TYPE --app DIR [--name APP] [--image IMAGE] [--sub-type T] DEVICE...",
         "install an application from an archive",
         "  --url URL        where the devices download the archive\n"
         "  --type TYPE      the archive's type as the server names it (tar.gz, zip, ...)\n"
         "  --app DIR        the archive's application directory\n"
         "  --name APP       the application's name (default: DIR)\n"
         "A successful install answers twice: the install, then the application's configuration.\n",
         {"url", "type", "app", "name", "image", "sub-type"}, false, buildDeploy},
        {"delete", "delete --app APP DEVICE...", "remove an application and its service", "",
         {"app"}, false, buildAppCommand<commands::deleteApp>},
        {"start", "start --app APP DEVICE...", "start an application's service", "", {"app"}, false,
         buildAppCommand<commands::appStart>},
        {"stop", "stop --app APP DEVICE...", "stop an application's service", "", {"app"}, false,
         buildAppCommand<commands::appStop>},
        {"pid", "pid --app APP DEVICE...", "the main process id of an application", "", {"app"}, false,
         buildAppCommand<commands::pid>},
        {"config get", "config get --app APP DEVICE...", "read an application's configuration files",
         "The message is every configuration file of the application, by name.\n", {"app"}, false,
         buildConfigGet},
        {"config json", "config json --app APP --file FILE (--set KEY=VALUE... | --param OBJECT) DEVICE...",
         "change top-level members of a JSON file",
         "  --set KEY=VALUE  one member; VALUE is read as JSON when it is JSON, else as text\n"
         "  --param OBJECT   the members as one JSON object\n"
         "Every member must exist in the file. The devices answer with the change, then the\n"
         "application's configuration.\n",
         {"app", "file", "set", "param"}, false, buildConfigChange<commands::configJson>},
        {"config yaml", "config yaml --app APP --file FILE (--set KEY=VALUE... | --param OBJECT) DEVICE...",
         "change top-level members of a YAML file", "As config json, for a YAML file.\n",
         {"app", "file", "set", "param"}, false, buildConfigChange<commands::configYaml>},
        {"config add", "config add --app APP --file FILE (--set KEY=VALUE... | --param OBJECT) DEVICE...",
         "write a new JSON file", "The object is the file's whole content.\n", {"app", "file", "set", "param"},
         false, buildConfigChange<commands::configJsonAdd>},
        {"docker run", "docker run --image IMAGE --name NAME [--port HOST:CONTAINER[/PROTO]]... [--env KEY=VALUE]... DEVICE...",
         "pull an image, create and start a container", "", {"image", "name", "port", "env"}, false,
         buildDockerRun},
        {"docker rm", "docker rm --name NAME DEVICE...", "stop and remove a container", "", {"name", "image"},
         false, buildDockerRm},
        {"send", "send [--envelope-file FILE] DEVICE... [-- ENVELOPE]", "send a raw JSON command envelope",
         "The envelope is a JSON object with \"cmdType\" and \"cmdInfo\"; korvanectl sets its\n"
         "\"assetCode\" and \"requestId\" for each device. FILE \"-\" is standard input.\n",
         {"envelope-file"}, true, buildSend},
    };
    return table;
}

const CommandSpec* findCommand(std::string_view name) {
    for (const CommandSpec& spec : commands())
        if (spec.name == name) return &spec;
    return nullptr;
}

// MQTT topic names must not hold the wildcards, and a topic level of its own would put the
// device's results elsewhere than korvanectl listens.
MaybeError checkDevice(const std::string& device) {
    if (device.empty()) return usage("an empty asset code");
    // Taken as unsigned char because plain char may be signed: the bytes of a UTF-8 letter would
    // then be negative and pass for control characters below 0x20.
    for (unsigned char c : device)
        if (c == '+' || c == '#' || c == '/' || c < 0x20 || c == 0x7f)
            return usage("asset code \"" + device + "\": '+', '#', '/' and control characters cannot be in a topic level");
    return std::nullopt;
}

// Splits "--name=value"; a lone "--name" takes the next argument as its value.
struct OptionWord {
    std::string name;
    // Absent for "--name", present but empty for "--name=". valueOf() reaches for the next
    // argument only in the first case.
    std::optional<std::string> inlineValue;
};
OptionWord optionWord(const std::string& arg) {
    // One dash or two give the same name, so -timeout and --timeout are alike. Letters are not
    // split off either: "-flist" is an option named flist, and the file has to be given as "-f
    // list" or "-f=list".
    const size_t start = arg.rfind("--", 0) == 0 ? 2 : 1;
    // Only the first '=' separates: in "--set=name=cam1" it is at 5, which gives the name "set"
    // and leaves "name=cam1" whole for keyValue().
    const size_t equals = arg.find('=');
    if (equals == std::string::npos) return {arg.substr(start), std::nullopt};
    return {arg.substr(start, equals - start), arg.substr(equals + 1)};
}

// A cursor over the argument list, passed by reference so that whatever a helper takes is gone for
// its caller too. It refers to the caller's vector, which must outlive it. peek() and take() do
// not check the end, so done() has to be false before either is called.
class Arguments {
public:
    explicit Arguments(const std::vector<std::string>& args) : args_(args) {}
    bool done() const { return next_ >= args_.size(); }
    const std::string& peek() const { return args_[next_]; }
    const std::string& take() { return args_[next_++]; }
    Expected<std::string> valueOf(const OptionWord& word) {
        if (word.inlineValue) return *word.inlineValue;
        if (done()) return usage("option --" + word.name + " needs a value");
        // The next argument is taken whatever it looks like, which lets "-f -" name standard
        // input. It also means that "--app --json" makes "--json" the application's name.
        return take();
    }

private:
    const std::vector<std::string>& args_;
    size_t next_ = 0;
};

// A lone "-" is an ordinary word, and "--" is left out because parseCommandArguments() treats it
// as the separator.
bool isOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-' && arg != "--"; }

Expected<std::chrono::seconds> timeoutOf(const std::string& text) {
    long long seconds = 0;
    // The whole text has to be the number: the end check refuses "5m" and "1.5", and ec catches
    // values too big for long long. 86400 is still accepted, 86401 is not.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // At most a day: long enough for any install, short enough to be a mistake past it.
    if (ec != std::errc{} || end != text.data() + text.size() || seconds < 1 || seconds > 86400)
        return usage("--timeout " + text + ": expected whole seconds from 1 to 86400");
    return std::chrono::seconds(seconds);
}

// Options valid before the command and after it.
MaybeError takeCommonOption(const OptionWord& word, Arguments& args, Invocation& invocation) {
    // Called only in the branches that need a value, since it may consume the next argument.
    // Reading it up front would make --json swallow the device or command behind it.
    auto value = [&]() { return args.valueOf(word); };
    std::string* target = nullptr;
    if (word.name == "f" || word.name == "devices") {
        auto file = value();
        if (!file) return file.error();
        // Device files add up over several -f options, whereas a repeated --timeout or connection
        // option replaces the earlier value.
        invocation.deviceFiles.push_back(*file);
        return std::nullopt;
    }
    if (word.name == "json") {
        if (word.inlineValue) return usage("--json takes no value");
        invocation.json = true;
        return std::nullopt;
    }
    if (word.name == "timeout") {
        auto text = value();
        if (!text) return text.error();
        auto timeout = timeoutOf(*text);
        if (!timeout) return timeout.error();
        invocation.timeout = *timeout;
        return std::nullopt;
    }
    // The remaining options each fill one string, so the chain only picks the target and the value
    // is read once below. --password and unknown names return from here, so target is set whenever
    // the code below is reached.
    if (word.name == "broker") target = &invocation.connection.broker;
    else if (word.name == "user") target = &invocation.connection.user;
    else if (word.name == "password-file") target = &invocation.connection.passwordFile;
    else if (word.name == "cert") target = &invocation.connection.certificate;
    else if (word.name == "key") target = &invocation.connection.key;
    else if (word.name == "ca") target = &invocation.connection.authority;
    else if (word.name == "password") return usage("--password would show in the process list; use --password-file or KORVANE_MQTT_PASSWORD");
    else return usage("unknown option --" + word.name);
    auto text = value();
    if (!text) return text.error();
    *target = *text;
    return std::nullopt;
}

bool asksForHelp(const OptionWord& word) { return word.name == "h" || word.name == "help"; }

void fillFromEnvironment(Connection& connection, const Environment& env) {
    const auto fallback = [&](std::string& value, const char* name) {
        // An option given on the command line wins because only empty fields are filled. An empty
        // one, such as "--user=", counts as not given and takes the environment's value.
        if (value.empty()) value = environmentValue(env, name);
    };
    fallback(connection.broker, "KORVANECTL_BROKER");
    fallback(connection.user, "KORVANE_MQTT_USER");
    fallback(connection.certificate, "KORVANE_MQTT_CERT");
    fallback(connection.key, "KORVANE_MQTT_KEY");
    fallback(connection.authority, "KORVANE_MQTT_CA");
}

MaybeError checkBroker(const std::string& broker) {
    if (broker.empty()) return usage("no broker: give --broker URL or set KORVANECTL_BROKER");
    // The parsed address serves only these checks and is dropped; the connection keeps the broker
    // text as given. The text may come from KORVANECTL_BROKER as well, so fillFromEnvironment()
    // has to run first.
    auto address = mqtt::parseBrokerAddress(broker);
    if (!address) return usage("--broker " + broker + ": " + address.error().message);
    if (address->password)
        return usage("--broker: a password in the URL would show in the process list; use --password-file or KORVANE_MQTT_PASSWORD");
    return std::nullopt;
}

// The command's name: one word, or two for the families with sub-commands.
Expected<const CommandSpec*> commandName(Arguments& args) {
    // The caller has made sure that an argument is left.
    std::string name = args.take();
    // The sub-command must follow directly, with no option in between. The two words are joined by
    // one blank to match the table's names, as in "config get".
    if (name == "config" || name == "docker") {
        if (args.done() || isOption(args.peek())) return usage(name + ": expected a sub-command; see korvanectl --help");
        name += " " + args.take();
    }
    const CommandSpec* spec = findCommand(name);
    if (!spec) return usage("unknown command \"" + name + "\"; see korvanectl --help");
    return spec;
}

// The command's options, devices, and what follows "--".
MaybeError parseCommandArguments(const CommandSpec& spec, Arguments& args, Invocation& invocation, Parsed& parsed) {
    while (!args.done()) {
        const std::string& arg = args.take();
        // For commands that take no arguments of their own, the words after "--" are devices. This
        // is how an asset code that starts with '-' can be named: "stop --app cam -- -unit7".
        if (arg == "--") {
            while (!args.done()) (spec.takesArguments ? parsed.trailing : parsed.devices).push_back(args.take());
            break;
        }
        // Devices and options may be mixed in any order; "stop dev1 --app cam dev2" names two
        // devices.
        if (!isOption(arg)) {
            parsed.devices.push_back(arg);
            continue;
        }
        const OptionWord word = optionWord(arg);
        // Help ends the parse at once, so mistakes later on the line are not reported, while one
        // before it has already returned its error.
        if (asksForHelp(word)) {
            invocation.help = helpText(spec.name);
            return std::nullopt;
        }
        // The command's own options come first; what it does not list falls through to the common
        // options, which also report unknown names.
        if (std::find(spec.options.begin(), spec.options.end(), word.name) != spec.options.end()) {
            auto value = args.valueOf(word);
            if (!value) return value.error();
            parsed.values[word.name].push_back(*value);
            continue;
        }
        if (auto err = takeCommonOption(word, args, invocation)) return err;
    }
    return std::nullopt;
}

}  // namespace

Expected<Request> requestFromEnvelope(std::string_view text) {
    auto read = readJson(text);
    if (!read) return usage("envelope: " + read.error().message);
    if (!read->is_object()) return usage("envelope: expected a JSON object");
    Json& envelope = *read;
    // textMember() returns an empty view for a missing, non-text or empty cmdType, so this one
    // test refuses all three.
    if (textMember(envelope, key::cmdType).empty()) return usage("envelope: \"cmdType\" must be a text");
    // An envelope copied from an earlier command may carry that command's asset code and request
    // id. Both are set anew for each device, and AnswerBook finds a device by its request id.
    // Erasing a key that is absent changes nothing.
    envelope.erase(key::assetCode);
    envelope.erase(key::requestId);
    return requestFor(std::move(envelope));
}

Answers answersTo(const Json& envelope) {
    const std::string_view cmdType = textMember(envelope, key::cmdType);
    // end() stands both for an envelope that is not an object and for one without cmdInfo. Either
    // way cmd is empty and the read-back rule is chosen from cmdType alone.
    const auto info = envelope.is_object() ? envelope.find(key::cmdInfo) : envelope.end();
    const std::string_view cmd = info != envelope.end() ? textMember(*info, key::cmd) : std::string_view();
    switch (korvane::readBackOf(cmdType, cmd)) {
        case ReadBack::Never: return Answers::One;
        case ReadBack::Always: return Answers::ChangeAndReadBack;
        case ReadBack::OnSuccess: return Answers::ReadBackOnSuccess;
    }
    return Answers::One;
}

// Not an exact inverse of answersTo(): ReadBackOnly and ChangeAndReadBack both give Always, so the
// difference is lost here. AnswerBook::isComplete() therefore deals with ReadBackOnly before it
// asks for this rule.
ReadBack readBackRule(Answers answers) {
    switch (answers) {
        case Answers::One: return ReadBack::Never;
        case Answers::ChangeAndReadBack: return ReadBack::Always;
        case Answers::ReadBackOnSuccess: return ReadBack::OnSuccess;
        case Answers::ReadBackOnly: return ReadBack::Always;
    }
    return ReadBack::Never;
}

Expected<std::vector<std::string>> devicesFromText(std::string_view text) {
    std::vector<std::string> devices;
    size_t start = 0;
    // With <=, a text that ends in a newline gives one more, empty line, which is skipped below.
    // For "a\nb" the lines start at 0 and 2, and the start of 4 after the last one ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Trimming '\r' lets files with CRLF line ends work. '#' marks a comment only as the first
        // character of the trimmed line: "cam1 # hall" is taken as an asset code, and
        // checkDevice() refuses it. One refused line fails the whole list.
        const size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos && line[first] != '#') {
            const size_t last = line.find_last_not_of(" \t\r");
            std::string device(line.substr(first, last - first + 1));
            if (auto err = checkDevice(device)) return *err;
            devices.push_back(std::move(device));
        }
        start = end + 1;
    }
    return devices;
}

// Devices from the command line come first, then those from files, and a repeated one keeps its
// first place: b, a merged with a, c gives b, a, c. Without this a device named twice would appear
// twice in the list the command goes to.
Expected<std::vector<std::string>> mergeDevices(std::vector<std::string> listed, std::vector<std::string> fromFiles) {
    listed.insert(listed.end(), std::make_move_iterator(fromFiles.begin()), std::make_move_iterator(fromFiles.end()));
    std::vector<std::string> devices;
    std::set<std::string> seen;
    for (std::string& device : listed)
        if (seen.insert(device).second) devices.push_back(std::move(device));
    // Checked again here because parseCommandLine() accepts an empty device list when a file is
    // named, and that file may hold nothing but comments.
    if (devices.empty()) return usage("no devices: name their asset codes or give -f FILE");
    return devices;
}

Expected<Invocation> parseCommandLine(const std::vector<std::string>& argv, const Environment& env) {
    Invocation invocation;
    Arguments args(argv);
    // Stops at the first word that is not an option, which must be the command. Options of a
    // single command are unknown here and have to come after its name.
    while (!args.done() && isOption(args.peek())) {
        const OptionWord word = optionWord(args.take());
        if (asksForHelp(word)) {
            invocation.help = helpText();
            return invocation;
        }
        if (auto err = takeCommonOption(word, args, invocation)) return *err;
    }
    if (args.done()) return usage("no command; see korvanectl --help");
    auto spec = commandName(args);
    if (!spec) return spec.error();
    Parsed parsed;
    if (auto err = parseCommandArguments(**spec, args, invocation, parsed)) return *err;
    // Comes before the checks below, so a command's help can be shown without devices, required
    // options or a broker.
    if (invocation.help) return invocation;
    // Covers the devices named as arguments; those in files go through the same check in
    // devicesFromText().
    for (const std::string& device : parsed.devices)
        if (auto err = checkDevice(device)) return *err;
    if (parsed.devices.empty() && invocation.deviceFiles.empty())
        return usage("no devices: name their asset codes or give -f FILE");
    // Run before the connection checks, so a mistake in the command is reported ahead of a missing
    // broker.
    auto request = (*spec)->build(parsed);
    if (!request) return request.error();
    fillFromEnvironment(invocation.connection, env);
    if (auto err = checkBroker(invocation.connection.broker)) return *err;
    const Connection& connection = invocation.connection;
    // Checked after the environment is merged in, since a certificate from --cert may be paired
    // with a key from KORVANE_MQTT_KEY.
    if (auto unpaired = mqtt::checkTlsFilesPaired({connection.certificate, connection.key, connection.authority}))
        return usage(unpaired->message + " (--cert and --key, or KORVANE_MQTT_CERT and KORVANE_MQTT_KEY)");
    // Only the devices are moved out, and the builder has already run; parsed.single() below still
    // finds its values intact.
    invocation.devices = std::move(parsed.devices);
    if (const std::string* file = parsed.single("envelope-file")) invocation.envelopeFile = *file;
    const auto& files = invocation.deviceFiles;
    // Standard input can be read to its end only once, so it cannot serve both purposes.
    if (invocation.envelopeFile == "-" && std::find(files.begin(), files.end(), "-") != files.end())
        return usage("standard input can give the devices (-f -) or the envelope (--envelope-file -), not both");
    invocation.request = std::move(*request);
    return invocation;
}

std::string helpText(std::string_view command) {
    // A name that is not in the table falls through to the general text.
    if (const CommandSpec* spec = findCommand(command)) {
        std::string text = "usage: korvanectl [OPTIONS] " + std::string(spec->synopsis) + "\n\n" +
                           std::string(spec->summary) + ".\n";
        if (!spec->details.empty()) text += "\n" + std::string(spec->details);
        text += "\nDevices are asset codes, or come from -f FILE (one a line). See korvanectl --help for the\n"
                "options before the command, and korvanectl(1).\n";
        return text;
    }
    std::string text =
        "usage: korvanectl [OPTIONS] COMMAND [COMMAND OPTIONS] DEVICE... [-- ARGUMENTS]\n"
        "\n"
        "Sends one command to each device over the management broker and waits for the answers.\n"
        "\n"
        "Commands:\n";
    for (const CommandSpec& spec : commands()) {
        std::string name(spec.name);
        // Pads short names to 13 columns so that the summaries line up. The max keeps resize()
        // from cutting a longer name, though one of 13 or more would run into its summary.
        name.resize(std::max<size_t>(name.size(), 13), ' ');
        // data() is read up to a terminating zero, which holds because the summaries in the table
        // are whole string literals. A view of part of a string would print too much here.
        text += "  " + name + spec.summary.data() + "\n";
    }
    text +=
        "\n"
        "Options:\n"
        "  --broker URL         the broker (tcp://, ssl://, ws://, wss://, unix://...; default KORVANECTL_BROKER)\n"
        "  --user NAME          MQTT user (default KORVANE_MQTT_USER)\n"
        "  --password-file FILE MQTT password, first line of FILE (default KORVANE_MQTT_PASSWORD)\n"
        "  --cert FILE, --key FILE\n"
        "                       client certificate and key, PEM (default KORVANE_MQTT_CERT, KORVANE_MQTT_KEY)\n"
        "  --ca FILE            CA bundle that verifies the broker (default KORVANE_MQTT_CA, else the system's)\n"
        "  -f FILE              devices from FILE, one asset code a line (\"-\": standard input)\n"
        "  --timeout SECONDS    how long to wait for the answers (default 60)\n"
        "  --json               each result as it arrives, one JSON document a line\n"
        "  -h, --help           this text; after a command, the command's help\n"
        "\n"
        "Exit status: 0 every device succeeded, 1 a device answered with a failure, 2 a device did\n"
        "not answer in time, 64 usage error, 66 a file cannot be read, 69 the broker cannot be reached.\n";
    return text;
}

}  // namespace korvane::ctl

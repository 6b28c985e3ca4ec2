// The command line on CLI11. CLI11 is header-only and heavy: this is its only includer.
//
// Root options (except --version) are accepted before and after a subcommand's name. Each
// subcommand therefore declares them again, into a slot set of its own; after parsing the
// root's and the subcommand's slots are combined in command-line order (everything the root
// saw came before the subcommand's name), and the once-only rules that span both levels are
// checked here.

#include "exec-graph-bin/cli.hpp"

#include "support/text/echo.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

namespace vantorel_agent {

namespace {

constexpr const char* kProgram = "vantorel-agent";

// Help in our layout: positionals by their value names, options with their value name (and
// default), subcommands without their hidden alias.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_name(), sub->get_description(), column_width_);
        return out.str();
    }
    std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
        if (is_positional) return opt->get_type_name();
        std::string names = opt->get_name(false, true);
        // Turns "-c,--config" into "-c, --config". The search goes on two characters later, past
        // the comma just written; starting at the same place would find it again without end.
        for (std::size_t comma = names.find(','); comma != std::string::npos; comma = names.find(',', comma + 2))
            names.replace(comma, 1, ", ");
        return names;
    }
    std::string make_option_opts(const CLI::Option* opt) const override {
        // A flag has no value name and so gets no suffix. A positional gets none either, because
        // make_option_name already shows its value name.
        if (opt->get_type_name().empty() || opt->get_positional()) return {};
        std::string out = " <" + opt->get_type_name() + ">";
        if (!opt->get_default_str().empty()) out += " [default: " + opt->get_default_str() + "]";
        if (opt->get_required()) out += " (required)";
        return out;
    }
};

// The root options as one level (the root or one subcommand) saw them.
struct GlobalSlots {
    // The optionals tell an option that was not given from one given with any value, which
    // merge_slots needs to choose between the two levels.
    std::optional<std::string> config;
    bool zenoh = false;
    std::optional<std::string> zid;
    std::vector<std::string> zconnect;
    std::vector<std::string> zlisten;
    std::vector<std::string> load;
    bool web = false;
    std::optional<std::string> web_host;
    std::optional<std::uint16_t> web_port;
    // Both count occurrences, and merge_slots adds the levels: -v before the subcommand and -vv
    // after it make 3.
    int verbose = 0;
    int quiet = 0;

    // The options belong to the CLI::App they were added to, and these pointers are used for their
    // counts after parsing. The list options have none, since they may be repeated on both levels.
    CLI::Option* config_opt = nullptr;
    CLI::Option* zenoh_opt = nullptr;
    CLI::Option* zid_opt = nullptr;
    CLI::Option* web_opt = nullptr;
    CLI::Option* web_host_opt = nullptr;
    CLI::Option* web_port_opt = nullptr;
    CLI::Option* verbose_opt = nullptr;
    CLI::Option* quiet_opt = nullptr;
};

// CLI11 takes an empty string from a validator as success and other text as the error. merge_slots
// relies on this check when it parses the same text again and dereferences the result.
CLI::Validator ip_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (parse_ip_addr(text)) return {};
            return "invalid IP address syntax";
        },
        "");
}

CLI::Validator non_empty() {
    return CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "a value is required" : std::string(); },
        "");
}

// A flag that may appear once.
CLI::Option* once_flag(CLI::App& app, const std::string& names, bool& target, const std::string& help) {
    // The Throw policy rejects a second use on the same level, and disable_flag_override rejects
    // forms such as --web=false. A repeat across the two levels is found by merge_slots.
    return app.add_flag(names, target, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
}

// A valued option that may appear once.
template <class T>
CLI::Option* once_option(CLI::App& app, const std::string& names, T& target, const std::string& help,
                         const std::string& value_name) {
    return app.add_option(names, target, help)
        ->type_name(value_name)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->expected(1);
}

// Each occurrence takes exactly one value, and the values add up: -l a -l b gives both. Without
// the limit, a vector option would go on taking arguments, and in "-l a run" the subcommand's name
// could end up as a plugin.
template <class T>
CLI::Option* list_option(CLI::App& app, const std::string& names, std::vector<T>& target, const std::string& help,
                         const std::string& value_name) {
    return app.add_option(names, target, help)
        ->type_name(value_name)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Runs once for the root and once more for the named subcommand, each with its own slots. CLI11
// keeps references to the targets, so the slots must stay at the same address until parsing is
// over. A valued option added here must also be added to takes_value in named_subcommand.
void add_global_options(CLI::App& app, GlobalSlots& s) {
    s.config_opt = once_option(app, "-c,--config", s.config, "load config from the given file", "CONFIG")
                       ->check(non_empty());
    s.zenoh_opt = once_flag(app, "--zenoh", s.zenoh, "start zenoh router");
    // The empty group hides the option from the help; it is still accepted.
    s.zid_opt = once_option(app, "--zid", s.zid, "agent id (uuid, random if not provided)", "ZID")->group("");
    list_option(app, "--zconnect", s.zconnect, "zenoh connect endpoint, e.g. 'tcp/localhost:7447'", "ZCONNECT");
    list_option(app, "--zlisten", s.zlisten, "zenoh listen endpoint, e.g. 'tcp/localhost:7447'", "ZLISTEN");
    list_option(app, "-l,--load", s.load, "load plugins from the given file/url", "LOAD");
    s.web_opt = once_flag(app, "--web", s.web, "start web interface");
    s.web_host_opt = once_option(app, "--web-host", s.web_host, "start web interface on a specific host", "WEB_HOST")
                         ->check(ip_validator());
    s.web_port_opt =
        once_option(app, "--web-port", s.web_port, "start web interface on a specific port", "WEB_PORT");
    s.verbose_opt = app.add_flag("-v,--verbose", s.verbose, "increase logging verbosity")->disable_flag_override();
    s.quiet_opt = app.add_flag("-q,--quiet", s.quiet, "decrease logging verbosity")->disable_flag_override();
    // This covers only one level. A -v before the subcommand with a -q after it is rejected in
    // merge_slots.
    s.verbose_opt->excludes(s.quiet_opt);
}

// Command-specific slots, filled by CLI11.
struct SubSlots {
    // The parser writes either into a command's own fields or into an optional beside it;
    // fill_command then moves those optionals into the command that was reached.
    commands::Run run;
    std::optional<std::string> run_url;
    commands::RunNode run_node;
    std::optional<float> run_node_repeat;
    commands::Benchmark benchmark;
    commands::ListTypes list_types;
    commands::ListNodes list_nodes;
    commands::Publish publish;
    std::optional<std::string> publish_url;
    std::optional<std::string> dbg_url;
    commands::Expr expr;
    commands::Migrate migrate;
    commands::DumpMeta dump_meta;
    commands::Print print;
    commands::Upgrade upgrade;
    std::optional<std::string> upgrade_version;
    std::optional<std::string> upgrade_arch;
};

// The subcommands: name, alias, whether the root's help lists it.
struct SubcommandName {
    const char* name;
    const char* alias;
    bool listed;
};
// Each name passed to Parser::sub needs an entry here. named_subcommand looks only at this table,
// so a subcommand missing from it would never be the chosen one and would get no options.
constexpr SubcommandName subcommand_names[] = {
    {"run", nullptr, true},        {"hub", nullptr, true},        {"run-node", nullptr, true},
    {"benchmark", "bench", true},  {"list-types", nullptr, true}, {"list-nodes", nullptr, true},
    {"publish", nullptr, true},    {"dbg", nullptr, true},        {"expr", nullptr, true},
    {"migrate", nullptr, false},   {"dump-meta", nullptr, true},  {"print", nullptr, false},
    {"upgrade", nullptr, true},
};

// The subcommand the arguments name, found the way the parser finds it: the first argument
// that is neither an option nor the value of a root option that takes one. Empty when
// there is none (or it names no subcommand).
std::string named_subcommand(const std::vector<std::string>& args) {
    // Must name each root option that takes a value. If --zid were missing, "--zid x run" would
    // stop at x and never see run.
    auto takes_value = [](std::string_view name) {
        return name == "-c" || name == "--config" || name == "--zid" || name == "--zconnect" ||
               name == "--zlisten" || name == "-l" || name == "--load" || name == "--web-host" ||
               name == "--web-port";
    };
    // Starts at 1 to pass over the program's name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--") return {};
        if (arg.starts_with("--")) {
            // "--config a.json" makes the next argument a value to skip, while "--config=a.json"
            // carries its own.
            if (arg.find('=') == std::string_view::npos && takes_value(arg)) ++i;
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            // A cluster of short options: a value option takes the rest of it, or the next argument.
            for (std::size_t k = 1; k < arg.size(); ++k) {
                if (!takes_value(std::string{'-', arg[k]})) continue;
                // In "-vl a run" the l is the last letter, so a is skipped and run is found. In
                // "-la run" the value is already inside the cluster, and nothing more is skipped.
                if (k + 1 == arg.size()) ++i;
                break;
            }
            continue;
        }
        // An alias gives back the main name, so bench returns benchmark; Parser::sub compares with
        // main names only.
        for (const SubcommandName& s : subcommand_names)
            if (arg == s.name || (s.alias != nullptr && arg == s.alias)) return s.name;
        // The first positional decides: when it is no subcommand, later arguments are not
        // searched.
        return {};
    }
    return {};
}

// Every subcommand is declared, but only the one the arguments name gets its options (and
// the root options again): the others are only listed by the root's help, and declaring
// their options was most of the start-up's work.
struct Parser {
    CLI::App app{"", kProgram};
    GlobalSlots root;
    bool version = false;
    SubSlots v;
    // The main name from named_subcommand, or empty when no subcommand was named. It must be set
    // before the constructor's body calls sub().
    std::string chosen;
    // Holds each declared subcommand, with null slots for those not chosen. The slots are on the
    // heap because CLI11 holds references into them and the vector moves its elements as it grows.
    std::vector<std::pair<CLI::App*, std::unique_ptr<GlobalSlots>>> subs;

    // The subcommand, with its options to add when it is the one named; nullptr otherwise.
    CLI::App* sub(const std::string& name, const std::string& about) {
        // Declares the subcommand in each case, so that the root can recognise and list it. A null
        // result makes the caller's if skip the command's own options.
        CLI::App* s = app.add_subcommand(name, about);
        for (const SubcommandName& n : subcommand_names) {
            if (name != n.name) continue;
            if (n.alias != nullptr) s->alias(n.alias);
            if (!n.listed) s->group("");
        }
        if (name != chosen) {
            // Recorded without slots, so that reached() can still report this subcommand.
            subs.emplace_back(s, nullptr);
            return nullptr;
        }
        auto slots = std::make_unique<GlobalSlots>();
        add_global_options(*s, *slots);
        subs.emplace_back(s, std::move(slots));
        return s;
    }

    // The options are bound to root, version and v inside this object, so it must stay where it
    // was built until parsing is done.
    explicit Parser(std::string named) : chosen(std::move(named)) {
        // Set up before the subcommands are added, since CLI11 copies the formatter, the help flag
        // and the option defaults from the parent when it creates one.
        app.formatter(std::make_shared<HelpFormatter>());
        app.set_help_flag("-h,--help", "print this help message");
        // No subcommand is valid too, and leaves the command in Arguments as it was initialised.
        app.require_subcommand(0, 1);
        // Applies to options added from here on. The positionals, which set no policy of their
        // own, depend on it.
        app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        add_global_options(app, root);
        once_flag(app, "-V,--version", version, "print version and build info");

        if (CLI::App* s = sub("run", "execute a project")) {
            s->add_option("url", v.run_url, "input file or project link")->type_name("URL");
            once_flag(*s, "-S,--sim-time", v.run.sim_time, "use simulated time");
            // default_str only supplies the text for the help. The speed used when the option is
            // absent is the initial value of v.run.speed, so the two have to be kept equal.
            once_option(*s, "-s,--speed", v.run.speed, "speed factor for simulated time", "SPEED")
                ->default_str("1");
        }

        sub("hub", "run zenoh router with rest+websocket plugins");

        if (CLI::App* s = sub("run-node", "run a single node once with given inputs")) {
            s->add_option("node_type", v.run_node.node_type, "node type")->type_name("NODE_TYPE")->required();
            list_option(*s, "-i,--input", v.run_node.input, "input arguments", "INPUT");
            once_option(*s, "-r,--repeat", v.run_node_repeat,
                        "repeat the node execution with the given frequency (Hz)", "REPEAT");
            once_flag(*s, "--dump", v.run_node.dump, "print graph json instead of executing");
        }

        if (CLI::App* s = sub("benchmark", "execute built-in benchmark")) {
            // Here too the default is only help text and must match the initial value of
            // v.benchmark.iterations.
            once_option(*s, "-i,--iterations", v.benchmark.iterations, "number of iterations", "ITERATIONS")
                ->default_str("2000000");
        }

        if (CLI::App* s = sub("list-types", "list all available types"))
            once_flag(*s, "-a,--all", v.list_types.all, "include primitive types");

        if (CLI::App* s = sub("list-nodes", "list all available nodes"))
            once_flag(*s, "-a,--all", v.list_nodes.all, "include primitive nodes");

        if (CLI::App* s = sub("publish", "publish a single node into Vantorel hub")) {
            s->add_option("node_type", v.publish.node_type, "node type")->type_name("NODE_TYPE")->required();
            s->add_option("url", v.publish_url, "project link")->type_name("URL");
            once_flag(*s, "-f,--force", v.publish.force, "publish even if the node already exists");
        }

        if (CLI::App* s = sub("dbg", "run REPL debugger"))
            s->add_option("url", v.dbg_url, "input file or project link")->type_name("URL");

        if (CLI::App* s = sub("expr", "generate graph from a math expression")) {
            s->add_option("expr", v.expr.expr, "math expression")->type_name("EXPR")->required();
            once_option(*s, "-o,--output", v.expr.output, "output file, *.json", "OUTPUT")
                ->required()
                ->check(non_empty());
        }

        if (CLI::App* s = sub("migrate", "upgrade graph to latest graph format version")) {
            s->add_option("path", v.migrate.path, "input file, *.json")
                ->type_name("PATH")
                ->required()
                ->check(non_empty());
        }

        if (CLI::App* s = sub("dump-meta", "dump built-in node specs")) {
            s->add_option("path", v.dump_meta.path, "output file, *.json")
                ->type_name("PATH")
                ->required()
                ->check(non_empty());
        }

        if (CLI::App* s = sub("print", "print debug information")) {
            s->group("");
            s->add_option("info", v.print.info, "information to print out: version, build-date or release-channel")
                ->type_name("INFO")
                ->required();
        }

        if (CLI::App* s = sub("upgrade", "upgrade executable to the latest version")) {
            s->add_option("version", v.upgrade_version, "upgrade to a specific release channel (stable, dev)")
                ->type_name("VERSION");
            once_flag(*s, "-f,--force", v.upgrade.force, "upgrade even if already up-to-date");
            once_flag(*s, "-d,--dry-run", v.upgrade.dry_run, "dry run, do not actually upgrade");
            once_option(*s, "-a,--arch", v.upgrade_arch,
                        "fetch binary for a specific cpu architecture (e.g. x86_64-linux)", "ARCH");
        }
    }

    // The subcommand the parser reached, if any.
    [[nodiscard]] const CLI::App* reached() const {
        // parsed() counts how often CLI11 entered a subcommand, so this also works after a parse
        // that threw partway, and help and errors can then refer to the right level.
        for (const auto& [s, slots] : subs)
            if (s->parsed() > 0) return s;
        return nullptr;
    }

    // The program's name is put in front by hand, which gives "vantorel-agent run" for run.
    [[nodiscard]] std::string usage_of(const CLI::App* s) const {
        HelpFormatter formatter;
        if (s == nullptr) return formatter.make_usage(&app, kProgram);
        return formatter.make_usage(s, std::string(kProgram) + " " + s->get_name());
    }

    [[nodiscard]] std::string help_of(const CLI::App* s) const {
        if (s == nullptr) return app.help();
        // CLI11 adds the subcommand's own name after the prefix passed here, so only the program's
        // name is given.
        return s->help(kProgram);
    }
};

// Each usage error passes through here: exit code 2, nothing for stdout, and the message with the
// usage of the level it concerns.
ParseExit usage_error(const Parser& p, const CLI::App* at, const std::string& message) {
    ParseExit out;
    out.code = 2;
    out.err = fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, p.usage_of(at));
    return out;
}

// CLI11 lists extra arguments backwards (it parses a reversed list): the message again, with
// them in command-line order; for run-node, whose node inputs are easily given as positionals,
// a hint at -i.
std::string unexpected_arguments(const Parser& p) {
    // The true argument makes CLI11 include what the subcommands left over, not just the root.
    const std::vector<std::string> extras = p.app.remaining(true);
    std::string shown;
    std::string as_inputs;
    for (const std::string& extra : extras) {
        const std::string text = support::text::echo(extra);
        shown += (shown.empty() ? "" : " ") + text;
        // Leftovers 1 and 2 are offered as -i 1 -i 2, since each -i takes a single value.
        as_inputs += (as_inputs.empty() ? "-i " : " -i ") + text;
    }
    std::string message = fmt::format("The following {} not expected: {}",
                                      extras.size() > 1 ? "arguments were" : "argument was", shown);
    const CLI::App* at = p.reached();
    if (at != nullptr && at->get_name() == "run-node")
        message += fmt::format("\n\n  tip: give the node's inputs with -i, one for each value: {}", as_inputs);
    return message;
}

// Combines the root's and one subcommand's slots, root first.
std::optional<std::string> merge_slots(Arguments& a, GlobalSlots& root, GlobalSlots* sub) {
    // Tests counts and not values, so a repeat is an error even when both levels give the same
    // value. The Throw policy sees one level only.
    auto once = [](CLI::Option* r, CLI::Option* s, const char* name) -> std::optional<std::string> {
        if (s != nullptr && r->count() > 0 && s->count() > 0)
            return fmt::format("the argument '{}' cannot be used multiple times", name);
        return std::nullopt;
    };
    if (sub != nullptr) {
        const std::pair<std::pair<CLI::Option*, CLI::Option*>, const char*> pairs[] = {
            {{root.config_opt, sub->config_opt}, "--config <CONFIG>"},
            {{root.zenoh_opt, sub->zenoh_opt}, "--zenoh"},
            {{root.zid_opt, sub->zid_opt}, "--zid <ZID>"},
            {{root.web_opt, sub->web_opt}, "--web"},
            {{root.web_host_opt, sub->web_host_opt}, "--web-host <WEB_HOST>"},
            {{root.web_port_opt, sub->web_port_opt}, "--web-port <WEB_PORT>"},
        };
        for (const auto& [opts, name] : pairs)
            if (auto e = once(opts.first, opts.second, name)) return e;
    }
    int verbose = root.verbose + (sub ? sub->verbose : 0);
    int quiet = root.quiet + (sub ? sub->quiet : 0);
    // Uses the sums of both levels, and so catches a mix that excludes() could not see.
    if (verbose > 0 && quiet > 0)
        return std::string("the argument '--verbose' cannot be used with '--quiet'");
    // Clamped before narrowing: 256 would otherwise become 0 and lose the whole setting.
    a.verbose = static_cast<std::uint8_t>(std::min(verbose, 255));
    a.quiet = static_cast<std::uint8_t>(std::min(quiet, 255));

    // The subcommand's value would win, but for the options read this way the check above has
    // already refused a value on both levels.
    auto pick = [&](auto GlobalSlots::*field) {
        auto value = root.*field;
        if (sub != nullptr && (sub->*field).has_value()) value = sub->*field;
        return value;
    };
    a.config = pick(&GlobalSlots::config);
    if (auto zid = pick(&GlobalSlots::zid)) {
        // The id is parsed only after the levels are combined, so a bad one is reported from here
        // as a usage error and not by a CLI11 validator.
        auto parsed = exec_graph_runner::core::Uuid::parse(*zid);
        if (!parsed)
            return fmt::format("invalid value '{}' for '--zid <ZID>': {}", support::text::echo(*zid), parsed.error().message());
        a.zid = *parsed;
    }
    auto host = pick(&GlobalSlots::web_host);
    // The dereference depends on ip_validator having accepted this same text during parsing.
    if (host) a.web_host = *parse_ip_addr(*host);
    a.web_port = pick(&GlobalSlots::web_port);
    a.zenoh = root.zenoh || (sub && sub->zenoh);
    a.web = root.web || (sub && sub->web);
    auto append = [&](std::vector<std::string> GlobalSlots::*field) {
        // Moves the items out of the slots, so merge_slots can run only once per parse. "-l a run
        // -l b" gives a, then b.
        std::vector<std::string> all = std::move(root.*field);
        if (sub != nullptr)
            for (auto& item : sub->*field) all.push_back(std::move(item));
        return all;
    };
    a.zconnect = append(&GlobalSlots::zconnect);
    a.zlisten = append(&GlobalSlots::zlisten);
    a.load = append(&GlobalSlots::load);
    return std::nullopt;
}

// Moves data out of the slots and must be called once at most. The name has to be a main name,
// which get_name gives even if the alias was typed.
Commands fill_command(const std::string& name, SubSlots& v) {
    if (name == "run") {
        v.run.url = std::move(v.run_url);
        return v.run;
    }
    if (name == "hub") return commands::Hub{};
    if (name == "run-node") {
        v.run_node.repeat = v.run_node_repeat;
        return std::move(v.run_node);
    }
    if (name == "benchmark") return v.benchmark;
    if (name == "list-types") return v.list_types;
    if (name == "list-nodes") return v.list_nodes;
    if (name == "publish") {
        v.publish.url = std::move(v.publish_url);
        return std::move(v.publish);
    }
    if (name == "dbg") return commands::Dbg{std::move(v.dbg_url)};
    if (name == "expr") return std::move(v.expr);
    if (name == "migrate") return std::move(v.migrate);
    if (name == "dump-meta") return std::move(v.dump_meta);
    if (name == "print") return std::move(v.print);
    // Whatever was not matched above is treated as upgrade, so a new subcommand needs its branch
    // before this point.
    v.upgrade.version = std::move(v.upgrade_version);
    v.upgrade.arch = std::move(v.upgrade_arch);
    return std::move(v.upgrade);
}

}  // namespace

ParseOutcome parse_arguments(const std::vector<std::string>& args) {
    // The arguments are scanned before the parser exists, because its constructor adds options
    // only for the subcommand it is told about.
    Parser p(named_subcommand(args));
    // With no arguments at all, begin() + 1 would be past the end, so the range starts at end()
    // and stays empty.
    std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments in reverse order
    try {
        // The handlers go from special to general: the help and extras exceptions derive from
        // ParseError, so putting that one first would swallow them and turn a help request into
        // exit code 2.
        p.app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, p.help_of(p.reached()), {}};
    } catch (const CLI::CallForAllHelp&) {
        return ParseExit{0, p.help_of(p.reached()), {}};
    } catch (const CLI::ExtrasError&) {
        return usage_error(p, p.reached(), unexpected_arguments(p));
    } catch (const CLI::ParseError& e) {
        return usage_error(p, p.reached(), e.what());
    }

    Arguments a;
    a.version = p.version;
    const CLI::App* reached = p.reached();
    GlobalSlots* sub_slots = nullptr;
    // Leaves null slots when no subcommand was reached, and merge_slots then uses the root's
    // alone.
    for (auto& [s, slots] : p.subs)
        if (s == reached) sub_slots = slots.get();
    // Must come before the command is filled in: a conflict between the levels ends as a usage
    // error, just like one found by CLI11.
    if (auto problem = merge_slots(a, p.root, sub_slots)) return usage_error(p, reached, *problem);
    if (reached != nullptr) a.command = fill_command(reached->get_name(), p.v);
    return a;
}

Arguments parse_command_line(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    ParseOutcome outcome = parse_arguments(args);
    // Help and usage errors end the process here, so the caller only gets arguments that parsed.
    // Help goes to stdout with code 0, errors to stderr with code 2.
    if (auto* exit = std::get_if<ParseExit>(&outcome)) {
        std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
        std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(exit->code);
    }
    return std::move(std::get<Arguments>(outcome));
}

}  // namespace vantorel_agent

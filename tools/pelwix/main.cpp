// pelwix: a command-line toolbox over the Pelwix message-base library, for
// looking into and maintaining *.MSG areas and Korvel bases.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pelwix/pelwix.h"
#include "tools/pelwix/commands.h"

namespace {

// Written to standard output by --help, while usage_error only points to it. Options, defaults and
// exit codes here repeat what parse_command_line, Command and commands.h define, so a change there
// needs one here.
const char USAGE[] =
    "Usage: pelwix COMMAND [OPTIONS] AREA [N...]\n"
    "\n"
    "Looks into and maintains the message areas that Skelvane works on.\n"
    "\n"
    "Commands:\n"
    "  list AREA      one line per message: number, unique id, date, from, to,\n"
    "                 subject, body size\n"
    "  show AREA N    header fields, kludge lines and body of message N\n"
    "  check AREA     consistency check; prints each problem, exit 1 if any\n"
    "  post AREA      writes a new message; the body comes from standard input\n"
    "  repair -k BASE rebuilds a damaged Korvel base around its intact messages;\n"
    "                 first copies both files to BASE.kvd.bak and BASE.kvi.bak\n"
    "  restore -k QUARANTINE [N...]\n"
    "                 writes quarantined messages back into their areas, marked\n"
    "                 as released, and removes them from the quarantine; N are\n"
    "                 numbers as 'pelwix list -k QUARANTINE' shows them\n"
    "\n"
    "AREA is a *.MSG directory or, with -k, the path of a Korvel base without\n"
    "its extension (BASE.kvd and BASE.kvi), as the tosser's echoarea lines name\n"
    "them (where the flag -$ marks a Korvel base).\n"
    "\n"
    "Options:\n"
    "  -k, --korvel         AREA is a Korvel base (-$ works too)\n"
    "  -z, --zone ZONE      default zone of *.MSG addresses (default 1)\n"
    "  -h, --help           show this text\n"
    "  -F, --force          repair: overwrite backups left by an earlier repair\n"
    "      --version        show the version\n"
    "\n"
    "Options of restore (a message must pass every one given):\n"
    "      --area TAG       quarantined from the area TAG (letter case aside)\n"
    "      --rule TEXT      taken by the rule with the text TEXT, or with the\n"
    "                       letters and text TEXT as list shows them (\"ta Spam\")\n"
    "      --since DATE     quarantined on the local day DATE (YYYY-MM-DD) or later\n"
    "\n"
    "Options of post:\n"
    "  -f, --from NAME      sender (default \"Sysop\")\n"
    "  -t, --to NAME        addressee (default \"All\")\n"
    "  -s, --subject TEXT   subject\n"
    "  -o, --orig ADDR      origin address, zone:net/node[.point]\n"
    "  -d, --dest ADDR      destination address (default: the origin's node)\n"
    "  -D, --date DATE      date written, \"dd Mon yy  hh:mm:ss\" (default: now)\n"
    "  -a, --attr BITS      attribute word, e.g. 0x0100 (default 0)\n"
    "  -e, --echo TAG       echo area: the message gets the line AREA:TAG\n"
    "  -K, --kludge TEXT    adds the kludge line TEXT, e.g. \"MSGID: 2:280/1 1a2b3c4d\";\n"
    "                       may be repeated\n"
    "  -H, --headers        standard input starts with header lines (From:, To:,\n"
    "                       Subject:, Orig:, Dest:, Date:, Attr:, Kludge:) ended by\n"
    "                       an empty line; options on the command line win\n"
    "  -c, --create         create the area when it does not exist\n"
    "\n"
    "Exit codes: 0 success, 1 error or problems found, 2 wrong usage.\n";

int usage_error(const std::string& why) {
    std::fprintf(stderr, "pelwix: %s\nTry 'pelwix --help'.\n", why.c_str());
    return EXIT_USAGE;
}

// Accepts decimal text up to max that is used up to its last character, so "12x" fails. The empty
// text has to be refused first, since strtoul would read it as 0, and so has a leading minus,
// which strtoul accepts and wraps round. errno is cleared because strtoul does not reset it on
// success. out may be written even when the result is false.
bool parse_number(const char* text, unsigned long max, unsigned long& out) {
    if (!*text || *text == '-' || *text == '+') return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoul(text, &end, 10);
    return !errno && !*end && out <= max;
}

// Options without a short form; getopt_long returns these for them.
constexpr int VERSION_OPTION = 256;
// Numbers from 256 up cannot equal a short option's character.
constexpr int AREA_OPTION = 257;
constexpr int RULE_OPTION = 258;
constexpr int SINCE_OPTION = 259;

// Filled by parse_command_line; the defaults hold when an option is absent. post, force and
// restore matter to one command each, and the parser refuses their options with any other.
struct Command {
    std::string name;
    AreaRef area;
    uint32_t msgno = 0;
    uint16_t zone = 1;
    PostOptions post;
    bool force = false;  // repair may overwrite earlier backups
    RestoreFilter restore;
};

// Parses everything after the program name; returns -1 when the command is
// complete, else the exit code to end with.
int parse_command_line(int argc, char** argv, Command& cmd) {
    // Options with a short form map to its letter, so both spellings reach the same case below.
    // The null flag pointers make getopt_long return that value, and the zero row ends the table.
    static const option long_options[] = {
        {"korvel", no_argument, nullptr, 'k'},    {"zone", required_argument, nullptr, 'z'},
        {"help", no_argument, nullptr, 'h'},      {"from", required_argument, nullptr, 'f'},
        {"to", required_argument, nullptr, 't'},  {"subject", required_argument, nullptr, 's'},
        {"orig", required_argument, nullptr, 'o'}, {"dest", required_argument, nullptr, 'd'},
        {"date", required_argument, nullptr, 'D'}, {"attr", required_argument, nullptr, 'a'},
        {"echo", required_argument, nullptr, 'e'}, {"kludge", required_argument, nullptr, 'K'},
        {"headers", no_argument, nullptr, 'H'},   {"create", no_argument, nullptr, 'c'},
        {"force", no_argument, nullptr, 'F'},
        {"version", no_argument, nullptr, VERSION_OPTION},
        {"area", required_argument, nullptr, AREA_OPTION},
        {"rule", required_argument, nullptr, RULE_OPTION},
        {"since", required_argument, nullptr, SINCE_OPTION},
        {nullptr, 0, nullptr, 0},
    };
    // -k, -z and -h are missing because they go with every command, and -F because it has its own
    // check below.
    const std::string post_only = "ftsodDaeKHc";
    std::vector<char> post_flags_seen;
    std::string restore_option_seen;
    // Silences getopt_long's own messages. The colon that starts the option string makes a missing
    // value come back as ':' and not as '?', so the two errors can be told apart.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":k$z:hf:t:s:o:d:D:a:e:K:HcF", long_options, nullptr)) != -1) {
        switch (c) {
        case 'k':
        case '$': cmd.area.korvel = true; break;
        case 'z': {
            unsigned long zone = 0;
            if (!parse_number(optarg, 65535, zone)) return usage_error(std::string("bad zone '") + optarg + "'");
            cmd.zone = uint16_t(zone);
            break;
        }
        // Help and version end the parsing at once, before a command is asked for.
        case 'h': std::fputs(USAGE, stdout); return EXIT_OK;
        case VERSION_OPTION: std::fputs("pelwix " SKELVANE_VERSION "\n", stdout); return EXIT_OK;
        case 'f': cmd.post.has_from = true; cmd.post.from = optarg; break;
        case 't': cmd.post.has_to = true; cmd.post.to = optarg; break;
        case 's': cmd.post.has_subject = true; cmd.post.subject = optarg; break;
        case 'o': cmd.post.has_orig = true; cmd.post.orig = optarg; break;
        case 'd': cmd.post.has_dest = true; cmd.post.dest = optarg; break;
        case 'D': cmd.post.has_date = true; cmd.post.date = optarg; break;
        case 'a': cmd.post.has_attr = true; cmd.post.attr = optarg; break;
        case 'e':
            // Empty stands for no echo tag in PostOptions, so an empty value could not be told
            // from a missing option.
            cmd.post.echo_tag = optarg;
            if (cmd.post.echo_tag.empty()) return usage_error("empty echo tag");
            break;
        case 'K': cmd.post.kludges.push_back(optarg); break;
        case 'H': cmd.post.headers = true; break;
        case 'c': cmd.post.create = true; break;
        case 'F': cmd.force = true; break;
        case AREA_OPTION:
        case RULE_OPTION:
        case SINCE_OPTION: {
            const char* name = c == AREA_OPTION ? "--area" : c == RULE_OPTION ? "--rule" : "--since";
            std::string& value = c == AREA_OPTION   ? cmd.restore.area
                                 : c == RULE_OPTION ? cmd.restore.rule
                                                    : cmd.restore.since;
            // Given twice, the later value wins, unlike -K, which collects.
            value = optarg;
            if (value.empty()) return usage_error(std::string("option ") + name + " needs a value");
            if (c == SINCE_OPTION && !is_day(value)) {
                return usage_error("bad date '" + value + "' for --since; give YYYY-MM-DD");
            }
            // Only the last such option is remembered; one name is enough for the message when the
            // command is not restore.
            restore_option_seen = name;
            break;
        }
        case ':': return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            // optopt holds the letter of an unknown short option and is 0 for an unknown long
            // name, which is then taken from argv.
            if (optopt) return usage_error(std::string("unknown option '-") + char(optopt) + "'");
            return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
        // The command may come after its options, so a flag of post can be judged only when the
        // loop is done. The long-only options, 256 to 259, become 0 to 3 as char and match no
        // letter.
        if (post_only.find(char(c)) != std::string::npos) post_flags_seen.push_back(char(c));
    }

    // getopt_long moves the operands behind the options, so they start at optind wherever they
    // stood on the command line.
    std::vector<std::string> operands(argv + optind, argv + argc);
    if (operands.empty()) return usage_error("no command given");
    cmd.name = operands[0];
    // Counts the command name too: show, area and number make 3.
    size_t wanted = cmd.name == "show" ? 3 : 2;
    if (cmd.name != "list" && cmd.name != "show" && cmd.name != "check" && cmd.name != "post" &&
        cmd.name != "repair" && cmd.name != "restore") {
        return usage_error("unknown command '" + cmd.name + "'");
    }
    // restore takes any number of message numbers, so it checks its operands here and sets wanted
    // to what it got, which makes the common count check below pass.
    if (cmd.name == "restore") {
        if (operands.size() < 2) return usage_error("restore needs the quarantine base");
        for (size_t i = 2; i < operands.size(); ++i) {
            unsigned long n = 0;
            // The limit keeps the cast to uint32_t exact, and 0 is refused because messages count
            // from 1. Repeats are kept here; the set in Restore::select drops them.
            if (!parse_number(operands[i].c_str(), 0xFFFFFFFFul, n) || n == 0) {
                return usage_error("bad message number '" + operands[i] + "'");
            }
            cmd.restore.numbers.push_back(uint32_t(n));
        }
        wanted = operands.size();
    }
    if (cmd.name != "restore" && !restore_option_seen.empty()) {
        return usage_error("option " + restore_option_seen + " belongs to restore only");
    }
    if (cmd.name == "restore" && !cmd.area.korvel) return usage_error("the quarantine is a Korvel base; give -k");
    if (operands.size() != wanted) {
        return usage_error(cmd.name + (wanted == 3 ? " needs an area and a message number" : " needs one area"));
    }
    // Names the first such flag by its letter: "list --create -f X AREA" gives "option -c belongs
    // to post only".
    if (cmd.name != "post" && !post_flags_seen.empty()) {
        return usage_error(std::string("option -") + post_flags_seen[0] + " belongs to post only");
    }
    if (cmd.name != "repair" && cmd.force) return usage_error("option -F belongs to repair only");
    if (cmd.name == "repair" && !cmd.area.korvel) return usage_error("repair works on Korvel bases only; give -k");
    // The count check above guarantees operands[1], and operands[2] for show, so it has to come
    // first.
    cmd.area.path = operands[1];
    if (cmd.area.path.empty()) return usage_error("empty area path");
    if (cmd.name == "show") {
        unsigned long n = 0;
        if (!parse_number(operands[2].c_str(), 0xFFFFFFFFul, n) || n == 0) {
            return usage_error("bad message number '" + operands[2] + "'");
        }
        cmd.msgno = uint32_t(n);
    }
    // Negative, so that it differs from each exit code; main goes on only then.
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Command cmd;
    int rc = parse_command_line(argc, argv, cmd);
    // Help, version and usage errors end here, before the library is started.
    if (rc >= 0) return rc;

    ApiInit init;
    std::memset(&init, 0, sizeof init);
    init.wVersion = 1;
    init.wDefZone = cmd.zone;
    if (open_api(init) != 0) {
        std::fprintf(stderr, "pelwix: cannot start the message-base library\n");
        return EXIT_FAILED;
    }
    // The last branch is post: the parser lets through only the six known names, so a new command
    // needs a branch here as well as a name there.
    if (cmd.name == "list") rc = cmd_list(cmd.area);
    else if (cmd.name == "show") rc = cmd_show(cmd.area, cmd.msgno);
    else if (cmd.name == "check") rc = cmd_check(cmd.area);
    else if (cmd.name == "repair") rc = cmd_repair(cmd.area, cmd.force);
    else if (cmd.name == "restore") rc = cmd_restore(cmd.area, cmd.restore);
    else rc = cmd_post(cmd.area, cmd.post, cmd.zone);
    // Runs after a failed command too; rc keeps the command's result.
    close_api();
    return rc;
}

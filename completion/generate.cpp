// completion-generate: writes a program's bash completion, or the list of
// its options, from the program's own table of options, so that neither
// can drift from what the program takes.  The build runs it once for each
// program; the Slurm script, which parses its own command line, hands over
// its --help instead, whose option lines are its table.
//
// usage: completion-generate bash|options PROGRAM [HELP_FILE]
//   bash     the completion: a function _PROGRAM (dashes as underscores)
//            and the `complete` line that binds it
//   options  one line per option: its name and its value's name, if any

#include "command_line.h"
#include "options.h"
#include "settings.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What the shell offers for a value, or for the words after the options.
enum class offer { nothing, file, files, folder, command };

struct option {
    std::string name, value;  // "--svg", "FILE"; no value for a flag
    offer completes = offer::nothing;
};

struct program {
    std::string name;
    std::vector<option> options;
    offer operands = offer::nothing;  // what the words after the options are
};

// A value that names a file read or written is completed with file names;
// every other value (a number, a range, a pool) with nothing.
offer value_offer(const lottery::cli::row &r)
{
    using lottery::cli::kind;
    if (r.type == kind::file)
        return offer::files;  // the words after it that are not options too
    if (r.type == kind::output || (r.value != nullptr && std::string(r.value) == "FILE"))
        return offer::file;
    return offer::nothing;
}

program from_table(const lottery::cli::table &t, offer operands)
{
    program p{t.program, {}, operands};
    for (const lottery::cli::row &r : t.rows)
        p.options.push_back({r.name, r.value != nullptr ? r.value : "", value_offer(r)});
    return p;
}

// The option lines of a --help, "  --out DIR   what it does": two spaces,
// the option, a space and its value in capitals if it takes one, then two
// spaces or more before the help.  A DIR is a folder, a FILE a file.
program from_help(const std::string &name, std::istream &help, offer operands)
{
    program p{name, {}, operands};
    for (std::string text; std::getline(help, text);) {
        if (text.rfind("  --", 0) != 0 || text.size() < 5 || text[4] < 'a' || text[4] > 'z')
            continue;
        const std::size_t end = text.find(' ', 2);
        option o;
        o.name = text.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        if (end != std::string::npos && end + 1 < text.size() && text[end + 1] >= 'A' && text[end + 1] <= 'Z') {
            const std::size_t value_end = text.find(' ', end + 1);
            o.value = text.substr(end + 1, value_end == std::string::npos ? std::string::npos : value_end - end - 1);
        }
        o.completes = o.value == "DIR" ? offer::folder : o.value == "FILE" ? offer::file : offer::nothing;
        p.options.push_back(o);
    }
    return p;
}

std::string joined(const std::vector<option> &options, bool (*wanted)(const option &), const char *between)
{
    std::string list;
    for (const option &o : options)
        if (wanted(o))
            list.append(list.empty() ? "" : between).append(o.name);
    return list;
}

// The words bash offers for CUR: the shell's own generator.
const char *generated(offer o)
{
    switch (o) {
    case offer::file:
    case offer::files:
        return "mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")";
    case offer::folder:
        return "mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")";
    case offer::command:
        return "mapfile -t COMPREPLY < <(compgen -c -- \"$cur\")";
    case offer::nothing:
        break;
    }
    return ":";
}

// A case arm for the options whose value is completed so, if any.
void value_arm(std::ostream &out, const program &p, offer o)
{
    std::string names;
    for (const option &opt : p.options)
        if (!opt.value.empty() && (opt.completes == o || (o == offer::file && opt.completes == offer::files)))
            names.append(names.empty() ? "" : " | ").append(opt.name);
    if (!names.empty())
        out << "    " << names << ")\n" << (o == offer::nothing ? "" : "        " + std::string(generated(o)) + "\n")
            << "        return\n        ;;\n";
}

// The function reads the words before the cursor as the program parses
// them: an option's value follows it as the next word, or after '=',
// which bash splits off as a word of its own; --from's files run to the
// next option; a command, where the program takes one, starts after "--"
// or at the first word that is not an option, and is followed by its own
// arguments, completed as files.
void write_bash(std::ostream &out, const program &p)
{
    std::string function = "_" + p.name;
    for (char &c : function)
        if (c == '-')
            c = '_';
    const bool command = p.operands == offer::command;
    const std::string valued =
        joined(p.options, [](const option &o) { return !o.value.empty() && o.completes != offer::files; }, " | ");
    const std::string many = joined(p.options, [](const option &o) { return o.completes == offer::files; }, " | ");
    out << "# bash completion for " << p.name << ", written by the build from its options; not to be edited.\n\n"
        << function << "()\n{\n";
    // lottery: two numbers and no option, nothing to offer.
    if (p.options.empty() && p.operands == offer::nothing) {
        out << "    COMPREPLY=()\n}\ncomplete -F " << function << ' ' << p.name << '\n';
        return;
    }
    out << "    local cur=${COMP_WORDS[COMP_CWORD]} prev='' word i=1 files=false\n"
        << "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
        << "    COMPREPLY=()\n"
        << "    if [[ $cur == = ]]; then\n        cur=''\n"
        << "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
        << "        prev=${COMP_WORDS[COMP_CWORD - 2]}\n    fi\n"
        << "    while ((i < COMP_CWORD)); do\n        word=${COMP_WORDS[i]}\n        files=false\n"
        << "        case $word in\n";
    if (command)
        out << "        --)\n            ((i + 1 == COMP_CWORD)) && { " << generated(offer::command) << "; return; }\n"
            << "            " << generated(offer::file) << "\n            return\n            ;;\n";
    if (!many.empty())
        out << "        " << many << ")\n            files=true\n            ((i++))\n"
            << "            while ((i < COMP_CWORD)) && [[ ${COMP_WORDS[i]} != -* ]]; do ((i++)); done\n"
            << "            continue\n            ;;\n";
    if (!valued.empty())
        out << "        " << valued << ")\n"
            << "            [[ ${COMP_WORDS[i + 1]-} == = ]] && ((i++))\n            ((i += 2))\n"
            << "            continue\n            ;;\n";
    // A bare '=' is bash's split of --option=VALUE: VALUE follows it.
    out << "        =)\n            ((i += 2))\n            continue\n            ;;\n"
        << "        -*) ;;\n";
    if (command)
        out << "        *)\n            " << generated(offer::file) << "\n            return\n            ;;\n";
    out << "        esac\n        ((i++))\n    done\n"
        << "    case $prev in\n";
    value_arm(out, p, offer::file);
    value_arm(out, p, offer::folder);
    value_arm(out, p, offer::nothing);
    out << "    esac\n"
        << "    if $files && [[ $cur != -* ]]; then\n        " << generated(offer::file) << "\n        return\n    fi\n";
    out << "    if [[ $cur == -* ]]; then\n"
        << "        mapfile -t COMPREPLY < <(compgen -W '"
        << joined(p.options, [](const option &) { return true; }, " ") << "' -- \"$cur\")\n"
        << "        return\n    fi\n";
    out << "    " << generated(p.operands) << "\n}\n"
        << "complete -o filenames -F " << function << ' ' << p.name << '\n';
}

int usage()
{
    std::fputs("usage: completion-generate bash|options PROGRAM [HELP_FILE]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4)
        return usage();
    const std::string what = argv[1], name = argv[2];
    // The tables point into the settings they fill: kept for the program's life.
    static report::settings report_settings;
    static study::options study_options;
    static fair::settings fair_settings;
    program p;
    if (name == "lottery-report")
        p = from_table(report::command_line(report_settings), offer::file);
    else if (name == "lottery-study")
        p = from_table(study::command_line(study_options), offer::command);
    else if (name == "lottery-fair")
        p = from_table(fair::command_line(fair_settings), offer::nothing);
    else if (name == "lottery")
        p = {name, {}, offer::nothing};  // SEED LOTTERIES, two numbers, and no option
    else if (name == "lottery-study-slurm" && argc == 4) {
        std::ifstream help(argv[3]);
        p = from_help(name, help, offer::command);
        if (!help.eof() || p.options.empty()) {
            std::fprintf(stderr, "completion-generate: %s: no options read from it\n", argv[3]);
            return 2;
        }
    } else
        return usage();

    std::ostringstream out;
    if (what == "bash")
        write_bash(out, p);
    else if (what == "options")
        for (const option &o : p.options)
            out << o.name << (o.value.empty() ? "" : " ") << o.value << '\n';
    else
        return usage();
    std::cout << out.str() << std::flush;
    if (!std::cout) {
        std::perror("completion-generate: standard output");
        return 1;
    }
    return 0;
}

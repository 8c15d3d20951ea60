// Where lottery-report's and lottery-study's output files meet something
// else: standard output, the files read, symbolic links, a file of another
// owner, a name as long as the folder allows.  Each case says what the run
// must leave on disk: the files, the links, and no temporary file.

#include "run.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string report_program = REPORT_PROGRAM;
const std::string study_program = STUDY_PROGRAM;
const std::string lottery_program = LOTTERY_PROGRAM;

const std::string csv_header = "lotteries,client,tickets,wins,observed_share,expected_share\n";
const std::string per_seed_header = "seed,lotteries,client,tickets,wins,observed_share,";
const std::string previous = "previous line\n";

// A few seeds of few lotteries: enough for a study, and quick.
const std::vector<std::string> few = {"--seeds", "1-3", "--lotteries", "100"};

// The left list is taken by value, so adding to few leaves few itself as it was. An operand has to
// be spelled std::vector<std::string>{...}, since a bare braced list cannot stand beside an
// operator.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Puts the expected names in the order that entries() must return for the comparisons to hold. The
// order is by unsigned byte: a name of a's comes before "t", but one that begins with the byte
// 0xc3 comes after it.
std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// A string shorter than the prefix does not match and does not throw, as compare() takes only the
// bytes that are there. An empty prefix matches any string.
bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Who the program runs as, where not as the test itself.
struct user {
    uid_t uid;
    gid_t gid;
    // The whole list given to setgroups(), replacing the groups the test itself has; gid is in it
    // only if put there.
    std::vector<gid_t> groups;
};

// How a program is started, in the test's folder.
struct launch {
    // A name without a leading slash is looked up in work/. It must not be empty, as go() reads
    // its first character.
    std::string input = "/dev/null";  // standard input, from the folder
    bool log = false;                 // standard output appended to log.txt, else on a pipe
    // Not owned: the user must live until go() returns. With nullptr the program keeps the test's
    // own user and groups.
    const user *as = nullptr;
};

// The tests check e.done before they rely on e.status.
struct outcome {
    ending e;
    std::string out, err;  // the pipe's bytes (empty with log), standard error
};

uid_t nobody_uid()
{
    const passwd *p = getpwnam("nobody");
    // Without a passwd entry a bare number serves as well, since setuid() and chown() take numbers
    // and need no name for them.
    return p != nullptr ? p->pw_uid : 65534;
}

gid_t nogroup_gid()
{
    const group *g = getgrnam("nogroup");
    return g != nullptr ? g->gr_gid : 65534;
}

// A folder of its own for each test: work/, where the programs run and
// whose every entry the test looks at, and err beside it for their
// standard error.
class OutputsOnDisk : public Scratch {
protected:
    void SetUp() override
    {
        work = base + "/work";
        // Another user has to pass through this folder to reach work/ when a test starts a program
        // as nobody.
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        fresh();
    }

    // An empty work/ but for the trace t, readable by anyone.
    void fresh()
    {
        // The error can be ignored because a work/ that was not removed makes the mkdir() after it
        // fail, and that is asserted. On the first call there is nothing to remove, which is no
        // error.
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        // Made by the first call and kept in the fixture, so a test that calls fresh() for every
        // case runs lottery only once for its trace.
        if (trace.empty()) {
            const run_result r = run(lottery_program, {"5", "100"});
            ASSERT_EQ(r.status, 0) << r.err;
            trace = r.out;
        }
        put(work + "/t", trace);
        // Sets the mode outright, so that whatever the umask is, a program run as nobody can read
        // the trace.
        ASSERT_EQ(chmod((work + "/t").c_str(), 0644), 0);
    }

    std::string at(const std::string &name) const { return work + "/" + name; }

    // @L@ in an argument stands for lottery, @W@ for the folder work/.
    std::string filled(const std::string &text) const
    {
        // Arguments and expected messages both go through here, so "@W@/t" becomes the same path
        // in the command line and in the message that quotes it. Each search starts again from the
        // front, so a replacement must not contain its own token, or the loop would not end.
        std::string s = text;
        const std::pair<std::string, std::string> tokens[] = {{"@L@", lottery_program}, {"@W@", work}};
        for (const auto &[token, with] : tokens)
            for (std::size_t i; (i = s.find(token)) != std::string::npos;)
                s.replace(i, token.size(), with);
        return s;
    }

    // Forks a child that sets up its descriptors, folder, limits and user, then becomes the
    // program. The parent meanwhile empties the pipe, waits, and reads the error file. A status of
    // 126 or 125 can come from the child's setup rather than from the program.
    outcome go(const std::string &program, std::vector<std::string> args, const launch &how = {})
    {
        for (std::string &a : args)
            a = filled(a);
        const std::string err_path = base + "/err";
        int fds[2] = {-1, -1};
        if (!how.log && pipe(fds) != 0)
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
        // Empties the stdio buffers before the fork, so the child has no copy of pending output
        // that could be written a second time.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // The files are opened before the change of user, so they need only the test's rights,
            // and before chdir(), so names go through at(). log.txt is opened for appending and
            // not truncated: what it held stays, and output is added after it. The error file is
            // truncated, so it holds the messages of this run alone.
            const int in = open((how.input.front() == '/' ? how.input : at(how.input)).c_str(), O_RDONLY);
            const int out = how.log ? open(at("log.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644) : fds[1];
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (in < 0 || out < 0 || err < 0 || chdir(work.c_str()) != 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // Closes everything from descriptor 3 up, including both original ends of the pipe, so
            // the program starts with its three standard streams and nothing inherited from the
            // test.
            close_range(3, ~0U, 0);
            // A crash must not leave a core file in work/, where it would show up as an extra
            // entry.
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            // The order matters: setgroups() and setgid() need root's rights, which setuid() gives
            // up, so the user comes last.
            if (how.as != nullptr && (setgroups(how.as->groups.size(), how.as->groups.data()) != 0 ||
                                      setgid(how.as->gid) != 0 || setuid(how.as->uid) != 0))
                _exit(125);
            exec_child(program, args);
        }
        outcome r;
        if (!how.log) {
            // The parent's copy of the write end has to go, or read() would never report the end
            // of the pipe. The pipe is emptied before the wait, because a program that fills it
            // would block and never exit.
            close(fds[1]);
            char buf[4096];
            for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
                r.out.append(buf, static_cast<std::size_t>(n));
            close(fds[0]);
        }
        r.e = wait_until_done(pid);
        // Read only after the wait, when the program has finished writing its messages.
        r.err = slurp(err_path);
        return r;
    }

    // Every entry under work/, by its path there: "link -> TARGET",
    // "folder", or "file: " and the bytes.
    std::map<std::string, std::string> disk() const
    {
        // The map holds contents as well as names, so comparing two of them shows an added,
        // removed, altered or retyped entry at once.
        std::map<std::string, std::string> found;
        look(found, "");
        return found;
    }

    // Walks the tree depth first. The folder is "" for work/ itself or a path ending in "/", so a
    // name is the two strings joined: "sub/" and "link.csv" give "sub/link.csv".
    void look(std::map<std::string, std::string> &found, const std::string &folder) const
    {
        for (const std::string &entry : entries(work + "/" + folder)) {
            const std::string name = folder + entry, path = at(name);
            struct stat st {};
            // lstat() describes the link and not its target, so dangling links and loops are
            // recorded like any other. A link to a folder is not entered, which keeps the walk
            // finite and lists that folder's files once.
            if (lstat(path.c_str(), &st) != 0) {
                ADD_FAILURE() << path << ": " << std::strerror(errno);
            } else if (S_ISLNK(st.st_mode)) {
                char target[4096] = {};
                // readlink() adds no terminating zero, so the string is built from the length it
                // returns.
                const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
                found[name] = "link -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            } else if (S_ISDIR(st.st_mode)) {
                found[name] = "folder";
                look(found, name + "/");
            } else {
                found[name] = "file: " + slurp(path);
            }
        }
    }

    void link(const std::string &target, const std::string &name) const
    {
        // symlink() stores the target as text without looking for it, which lets a test make
        // dangling links and loops. Within the fixture this method hides the system's link(),
        // hence ::link where a hard link is wanted.
        ASSERT_EQ(symlink(filled(target).c_str(), at(name).c_str()), 0) << name << ": " << std::strerror(errno);
    }

    // Whether a program run as this user can get into work/ and run the
    // programs.
    bool reachable_by(uid_t uid, gid_t gid) const
    {
        std::fflush(nullptr);
        // A process that has given up root cannot take it back, so the user is changed in a child
        // and the answer comes back as its exit status.
        const pid_t pid = fork();
        if (pid == 0) {
            const gid_t only[] = {gid};
            // access() checks with the real user and group, which setuid() and setgid() change too
            // when root calls them. On work/, X_OK means leave to enter it, and every folder on
            // the way must allow that as well.
            const bool can = setgroups(1, only) == 0 && setgid(gid) == 0 && setuid(uid) == 0 &&
                             access(work.c_str(), X_OK) == 0 && access(report_program.c_str(), X_OK) == 0 &&
                             access(study_program.c_str(), X_OK) == 0 && access(lottery_program.c_str(), X_OK) == 0;
            _exit(can ? 0 : 1);
        }
        const ending e = wait_until_done(pid);
        return e.done && e.status == 0;
    }

    // The first line of the programs' standard error.
    static std::string first_line(const std::string &err) { return err.substr(0, err.find('\n') + 1); }

    // Set from Scratch when the fixture is built, so it is ready before SetUp() derives work from
    // it.
    const std::string base = dir;
    std::string work, trace;
};

// --- Refused before anything is read, and nothing changed -------------------

struct refusal {
    const char *what;
    bool study;
    std::vector<std::string> args;
    std::string input;  // standard input, /dev/null where empty
    // The whole first line of standard error with its newline; @W@ in it is filled in before the
    // comparison.
    std::string message;
};

TEST_F(OutputsOnDisk, StandardOutputsFileAndInputsAreRefused)
{
    // One folder for every case: none may change a thing in it.  The
    // per-seed files are made first, the study's summary on a pipe.
    for (const auto &[seeds, name] : {std::pair{"1-3", "p.csv"}, std::pair{"4-6", "p2.csv"}}) {
        // The two files cover separate seeds, 1 to 3 and 4 to 6, and one case below gives both to
        // --from. With the summary on a pipe, these runs make no log.txt.
        const outcome made = go(study_program, {"--seeds", seeds, "--lotteries", "100", "--per-seed", name});
        ASSERT_EQ(made.e.status, 0) << made.err;
    }
    link("t", "t-link");
    ASSERT_EQ(::link(at("t").c_str(), at("t-hard").c_str()), 0);
    ASSERT_EQ(::link(at("p2.csv").c_str(), at("p2-hard.csv").c_str()), 0);
    link("p.csv", "p-link.csv");
    // The folder missing/ is never made, so this link cannot be written through.
    link("missing/results.csv", "into-missing.csv");
    // Each of the two links names the other, so following either one ends in ELOOP, "Too many
    // levels of symbolic links".
    link("loop-b", "loop-a");
    link("loop-a", "loop-b");
    // Has to be there before the snapshot, since go() would otherwise create it in the first case
    // and change the folder. Its line makes a truncation visible.
    put(at("log.txt"), previous);
    // The command's program is a copy inside work/, so a run that did overwrite it would spoil the
    // copy and not the real lottery, and the snapshot would show it. copy_file() copies the
    // permissions too, so it can be executed.
    std::filesystem::copy_file(lottery_program, at("mylottery"));
    link("mylottery", "mylottery-link");

    const std::string report = "lottery-report: ", study = "lottery-study: ";
    const std::vector<std::string> mine = {"--", "./mylottery", "{seed}", "{lotteries}"};
    // Any run of this command leaves a trace of itself: for seed 1 it makes ran-1 in work/. An
    // unchanged folder therefore shows that the refusal came before any command ran.
    const std::vector<std::string> touching = {"--", "sh", "-c", "touch ran-{seed}; exec @L@ {seed} {lotteries}"};
    // The messages quote the paths as typed, not as resolved. Cases that name no-such-trace rely
    // on the order of the checks: had the trace been opened first, the message would be about that
    // file instead of the output.
    const refusal cases[] = {
        {"report's --csv /dev/stdout, standard output a file", false, {"--csv", "/dev/stdout", "t"}, "",
         report + "--csv /dev/stdout is standard output, a file the report is written to\n"},
        {"report's output under standard output's file's own name", false, {"--wait-svg", "log.txt", "t"}, "",
         report + "--wait-svg log.txt is standard output, a file the report is written to\n"},
        {"study's --per-seed /dev/stdout", true, few + std::vector<std::string>{"--per-seed", "/dev/stdout"}, "",
         study + "--per-seed /dev/stdout is standard output, a file the summary is written to\n"},
        {"study's --svg through a link to standard output's file", true,
         few + std::vector<std::string>{"--svg", "/dev/fd/1"}, "",
         study + "--svg /dev/fd/1 is standard output, a file the summary is written to\n"},
        {"report's --wait-csv /dev/stderr, standard error a file", false, {"--wait-csv", "/dev/stderr", "t"}, "",
         report + "--wait-csv /dev/stderr is standard error, a file the messages are written to\n"},
        {"study's --wait-csv /dev/fd/2, standard error a file", true,
         few + std::vector<std::string>{"--wait-csv", "/dev/fd/2"} + touching, "",
         study + "--wait-csv /dev/fd/2 is standard error, a file the messages are written to\n"},
        {"the trace by its own path", false, {"--csv", "t", "t"}, "",
         report + "--csv t and the trace t name the same file\n"},
        {"the trace by a hard link", false, {"--svg", "t-hard", "t"}, "",
         report + "--svg t-hard and the trace t name the same file\n"},
        {"the trace by a symbolic link", false, {"--wait-csv", "t-link", "t"}, "",
         report + "--wait-csv t-link and the trace t name the same file\n"},
        {"the trace by a path through the folder", false, {"--csv", "@W@/t", "./t"}, "",
         report + "--csv @W@/t and the trace ./t name the same file\n"},
        {"the trace on standard input", false, {"--csv", "t"}, "t",
         report + "--csv t and the trace, standard input, name the same file\n"},
        {"the trace on standard input, as -", false, {"--svg", "t-link", "-"}, "t",
         report + "--svg t-link and the trace, standard input, name the same file\n"},
        {"--from's file by its own path", true, {"--from", "p.csv", "--wait-csv", "p.csv"}, "",
         study + "--wait-csv p.csv and --from p.csv name the same file\n"},
        {"--from's second file by a hard link", true, {"--from", "p.csv", "p2.csv", "--wait-svg", "p2-hard.csv"}, "",
         study + "--wait-svg p2-hard.csv and --from p2.csv name the same file\n"},
        {"--from's file by a symbolic link", true, {"--from", "p-link.csv", "--wait-csv", "p.csv"}, "",
         study + "--wait-csv p.csv and --from p-link.csv name the same file\n"},
        {"the command's program by its own path", true, few + std::vector<std::string>{"--per-seed", "mylottery"} + mine,
         "", study + "--per-seed mylottery and the command's program ./mylottery name the same file\n"},
        {"the command's program by a symbolic link, in a dry run", true,
         std::vector<std::string>{"--dry-run", "--svg", "mylottery-link"} + mine, "",
         study + "--svg mylottery-link and the command's program ./mylottery name the same file\n"},
        {"a link into a missing folder, before the trace is opened", false,
         {"--csv", "into-missing.csv", "no-such-trace"}, "", report + "into-missing.csv: No such file or directory\n"},
        {"a link into a missing folder, before a command runs", true,
         few + std::vector<std::string>{"--per-seed", "into-missing.csv"} + touching, "",
         study + "into-missing.csv: No such file or directory\n"},
        {"a loop of links", false, {"--csv", "loop-a", "no-such-trace"}, "",
         report + "loop-a: Too many levels of symbolic links\n"},
        {"an empty path, before the trace is opened", false, {"--svg", "", "no-such-trace"}, "",
         report + "--svg: an empty path names no file\n"},
        {"an empty path, before a command runs", true, few + std::vector<std::string>{"--per-seed", ""} + touching,
         "", study + "--per-seed: an empty path names no file\n"},
    };
    // Taken once for all cases, so a change made by one case also fails those after it.
    const std::map<std::string, std::string> before = disk();
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        launch how;
        // Standard output must be a regular file for the /dev/stdout and log.txt cases to be a
        // clash at all. Anything a refused run printed there would also lengthen log.txt and break
        // the comparison with the snapshot.
        how.log = true;
        if (!c.input.empty())
            how.input = c.input;
        const outcome r = go(c.study ? study_program : report_program, c.args, how);
        ASSERT_TRUE(r.e.done);
        EXPECT_EQ(r.e.status, 2) << r.err;
        // Only the first line is compared, because the usage may follow it. If the output has no
        // newline, find() gives npos, npos + 1 wraps to 0, and the line comes out empty, so an
        // unfinished message does not match.
        EXPECT_EQ(first_line(r.err), filled(c.message));
        EXPECT_EQ(disk(), before) << "log.txt, the trace and the per-seed files as they were; no temporary file";
    }
}

// A clash of outputs is a wrong command line, in both programs alike: its
// message, then the usage, as after any other.
TEST_F(OutputsOnDisk, ClashesAreFollowedByTheUsage)
{
    struct clash {
        const char *what;
        bool study;
        std::vector<std::string> args;
    };
    const clash cases[] = {
        {"report's two outputs under one name", false, {"--svg", "o", "--csv", "o", "t"}},
        {"report's output over the trace", false, {"--csv", "t", "t"}},
        {"report's output over standard output's file", false, {"--csv", "log.txt", "t"}},
        {"study's two outputs under one name", true, few + std::vector<std::string>{"--svg", "o", "--csv", "o"}},
        {"study's output over standard output's file", true, few + std::vector<std::string>{"--csv", "log.txt"}},
    };
    for (const clash &c : cases) {
        SCOPED_TRACE(c.what);
        launch how;
        // Puts standard output in log.txt, which go() creates on the first case; the two cases
        // that write to log.txt need it to be that file.
        how.log = true;
        const outcome r = go(c.study ? study_program : report_program, c.args, how);
        ASSERT_TRUE(r.e.done);
        EXPECT_EQ(r.e.status, 2) << r.err;
        const std::string usage = c.study ? "usage: lottery-study " : "usage: lottery-report ";
        // Starts right after the first line's newline and takes as many bytes as the expected text
        // has. The start cannot lie past the end, since first_line() returns a leading part of the
        // same string.
        EXPECT_EQ(r.err.substr(first_line(r.err).size(), usage.size()), usage) << r.err;
    }
}

// --- Written: through links, or directly on a pipe --------------------------

struct writing {
    const char *what;
    bool study;
    std::vector<std::pair<std::string, std::string>> links;  // (target, name), made in order
    std::vector<std::string> earlier;                        // files there before, to be replaced
    std::vector<std::string> args;
    // Keys are the files the links lead to, not the links; the "file: " that disk() puts in front
    // is left out here.
    std::map<std::string, std::string> written;  // file -> the start of its new bytes
    std::string out;                             // the start of what the pipe carries
};

TEST_F(OutputsOnDisk, LinksAreFollowedAndPipesWrittenDirectly)
{
    // In the relative target case, sub/link.csv points to target.csv, which means sub/target.csv.
    // An older target.csv stands in work/ itself, so a program that resolved the name from its
    // working folder would overwrite that one, and both the missing file and the changed one would
    // fail the case. In the two pipe cases the table must come first on the pipe, ahead of
    // anything else printed, and no file may appear.
    const writing cases[] = {
        {"a link to a file not there yet", false, {{"shared/results.csv", "results.csv"}}, {},
         {"--csv", "results.csv", "t"}, {{"shared/results.csv", csv_header}}, "client"},
        {"a link whose target is there", false, {{"shared/results.csv", "results.csv"}}, {"shared/results.csv"},
         {"--csv", "results.csv", "t"}, {{"shared/results.csv", csv_header}}, "client"},
        {"a relative target, from the link's folder and not the working one", false,
         {{"target.csv", "sub/link.csv"}}, {"target.csv"}, {"--csv", "sub/link.csv", "t"},
         {{"sub/target.csv", csv_header}}, "client"},
        {"an absolute target", false, {{"@W@/shared/abs.svg", "abs.svg"}}, {}, {"--svg", "abs.svg", "t"},
         {{"shared/abs.svg", "<?xml"}}, "client"},
        {"a chain of two links", false, {{"shared/c.csv", "b.csv"}, {"b.csv", "a.csv"}}, {},
         {"--csv", "a.csv", "t"}, {{"shared/c.csv", csv_header}}, "client"},
        {"a link to a folder, then a file not there yet", false, {{"shared", "to-shared"}}, {},
         {"--csv", "to-shared/x.csv", "t"}, {{"shared/x.csv", csv_header}}, "client"},
        {"two links, two targets", false, {{"shared/one.csv", "one.csv"}, {"sub/two.svg", "two.svg"}}, {},
         {"--csv", "one.csv", "--svg", "two.svg", "t"},
         {{"shared/one.csv", csv_header}, {"sub/two.svg", "<?xml"}}, "client"},
        {"the study's --per-seed through a link", true, {{"shared/per-seed.csv", "per-seed.csv"}}, {},
         few + std::vector<std::string>{"--per-seed", "per-seed.csv"}, {{"shared/per-seed.csv", per_seed_header}},
         "3 seeds"},
        {"--csv /dev/stdout on a pipe", false, {}, {}, {"--csv", "/dev/stdout", "t"}, {}, csv_header},
        {"--per-seed /dev/stdout on a pipe", true, {}, {}, few + std::vector<std::string>{"--per-seed", "/dev/stdout"},
         {}, per_seed_header},
    };
    for (const writing &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // Both folders are made before the links, as some links lie in sub/ and the targets need
        // their folder to exist.
        ASSERT_EQ(mkdir(at("shared").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
        for (const auto &[target, name] : c.links)
            link(target, name);
        for (const std::string &name : c.earlier)
            put(at(name), previous);
        // Taken after the links and the earlier files are in place, so that only the program's own
        // work can differ.
        const std::map<std::string, std::string> before = disk();

        const outcome r = go(c.study ? study_program : report_program, c.args);
        ASSERT_TRUE(r.e.done);
        EXPECT_EQ(r.e.status, 0) << r.err;
        EXPECT_TRUE(starts_with(r.out, c.out)) << r.out.substr(0, 200);
        std::map<std::string, std::string> after = disk();
        for (const auto &[name, start] : c.written) {
            // Indexing with [] gives an empty string for a file that was not written, so the check
            // fails with a message instead of throwing. The erase that follows removes that entry
            // again.
            EXPECT_TRUE(starts_with(after[name], "file: " + start)) << name << ": " << after[name].substr(0, 200);
            after.erase(name);
        }
        // Files due to be written are taken out of both maps, including one that was there
        // earlier, such as shared/results.csv. What is left must match exactly: a link replaced by
        // a file, or a leftover temporary file, makes the maps differ.
        std::map<std::string, std::string> kept = before;
        for (const auto &[name, start] : c.written)
            kept.erase(name);
        EXPECT_EQ(after, kept) << "the links as they were, the files written, and nothing else";
    }
}

// --- A file replaced keeps its owner and group where the program may --------

struct ownership {
    const char *what;
    bool as_nobody;  // else as root
    gid_t extra;     // a group nobody is in as well, 0 for none
    uid_t old_uid;
    gid_t old_gid;
    // Also the mode expected afterwards, in every case.
    mode_t old_mode;
    uid_t uid;  // expected after
    gid_t gid;
};

TEST_F(OutputsOnDisk, OwnerAndGroupAreKeptWherePermitted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another owner";
    const uid_t nobody = nobody_uid();
    // This group needs no entry in the group database, as chown() and setgroups() work with the
    // bare number.
    const gid_t nogroup = nogroup_gid(), other = 4242;
    if (!reachable_by(nobody, nogroup))
        GTEST_SKIP() << "nobody cannot reach " << work << " or the programs";
    // The set-user-ID and set-group-ID bits of an executable file survive
    // the change of owner, made before the mode.
    const ownership cases[] = {
        {"root replaces nobody's file", false, 0, nobody, nogroup, 04750, nobody, nogroup},
        {"nobody replaces root's file of a group nobody is in", true, other, 0, other, 0660, nobody, other},
        {"nobody replaces root's file of a group nobody is not in", true, 0, 0, 0, 0644, nobody, nogroup},
    };
    for (const ownership &c : cases) {
        for (const bool study : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (study ? ", --per-seed" : ", --csv"));
            fresh();
            // Nobody must be able to create and replace entries in work/, which its mode 0755
            // allows to the owner alone. fresh() makes a new folder each time, so this is repeated
            // for each run.
            ASSERT_EQ(chown(work.c_str(), nobody, nogroup), 0);
            const std::string old = at("old.csv");
            put(old, previous);
            ASSERT_EQ(chown(old.c_str(), c.old_uid, c.old_gid), 0);
            // Set after chown(), which can clear the set-user-ID bit of an executable file; in the
            // other order 04750 could already be 0750 before the program starts.
            ASSERT_EQ(chmod(old.c_str(), c.old_mode), 0);
            user u{nobody, nogroup, {nogroup}};
            if (c.extra != 0)
                u.groups.push_back(c.extra);
            launch how;
            // u is declared in this loop body and so outlives the call to go().
            how.as = c.as_nobody ? &u : nullptr;

            const outcome r = study ? go(study_program, few + std::vector<std::string>{"--per-seed", "old.csv"}, how)
                                    : go(report_program, {"--csv", "old.csv", "t"}, how);
            ASSERT_TRUE(r.e.done);
            ASSERT_EQ(r.e.status, 0) << r.err;
            struct stat st {};
            ASSERT_EQ(stat(old.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_gid, c.gid);
            // The mask keeps the permission, set-ID and sticky bits and drops the file type, which
            // old_mode does not contain.
            EXPECT_EQ(st.st_mode & 07777, c.old_mode);
            EXPECT_TRUE(starts_with(slurp(old), study ? per_seed_header : csv_header));
            EXPECT_EQ(entries(work), sorted({"old.csv", "t"})) << "no temporary file left";
        }
    }
}

// --- A name as long as the folder allows ------------------------------------

TEST_F(OutputsOnDisk, NamesAsLongAsTheFolderAllowsAreWritten)
{
    // pathconf() gives -1 on an error or where there is no fixed limit, and that too ends in the
    // skip.
    const long most = pathconf(work.c_str(), _PC_NAME_MAX);
    if (most < 255)
        GTEST_SKIP() << "the folder's names are shorter than 255 bytes";
    // Each character takes two bytes, so 127 of them make 254 and the x makes 255. A cut after an
    // odd number of bytes below that splits a character.
    std::string utf8;  // two bytes each, then one: 255 bytes, cut within a character
    for (int i = 0; i < 127; i++)
        utf8 += "\xc3\xa9";
    utf8 += "x";
    // Where the limit is 255 bytes, these names leave room for one byte more or none, so a
    // temporary name made by adding a longer ending to them could not be created.
    const std::string long_names[] = {std::string(254, 'a'), std::string(255, 'b'), utf8};
    for (const std::string &name : long_names) {
        // Each name is written four times: new and replaced, by each of the two programs, with a
        // fresh folder for each run.
        for (const bool there : {false, true}) {
            for (const bool study : {false, true}) {
                SCOPED_TRACE(std::to_string(name.size()) + "-byte name" + (there ? ", replaced" : ", new") +
                             (study ? ", --per-seed" : ", --csv"));
                fresh();
                if (there)
                    put(at(name), previous);
                const outcome r = study ? go(study_program, few + std::vector<std::string>{"--per-seed", name})
                                        : go(report_program, {"--csv", name, "t"});
                ASSERT_TRUE(r.e.done);
                EXPECT_EQ(r.e.status, 0) << r.err;
                // Success alone is not enough: the run must not print a warning about the name
                // either.
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(starts_with(slurp(at(name)), study ? per_seed_header : csv_header));
                EXPECT_EQ(entries(work), sorted({name, "t"})) << "no temporary file left";
            }
        }
    }
}

}  // namespace

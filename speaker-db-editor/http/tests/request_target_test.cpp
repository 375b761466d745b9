// The file server's pure steps: content types, document paths, target decoding,
// HTML escaping, opening inside the root (also while racing a swapper) and the accept
// loop's reading of errors.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <boost/asio/error.hpp>
#include <lumeko/testing/swap_race.h>

#include "AcceptPolicy.h"
#include "HttpFileServer.h"
#include "RequestTarget.h"
#include "http_test_support.h"

using lumeko::services::HttpFileServer;
namespace svc = lumeko::services;

TEST(ContentType, TableInOrderIgnoringCaseAndFromTheLastPoint) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/a.htm", "text/html"},          {"/a.html", "text/html"},
        {"/a.php", "text/html"},          {"/a.css", "text/css"},
        {"/a.CSS", "text/css"},           {"/a.txt", "text/plain"},
        {"/a.js", "application/javascript"}, {"/a.json", "application/json"},
        {"/a.xml", "application/xml"},    {"/a.swf", "application/x-shockwave-flash"},
        {"/a.flv", "video/x-flv"},        {"/a.png", "image/png"},
        {"/a.jpe", "image/jpeg"},         {"/a.jpeg", "image/jpeg"},
        {"/a.JpG", "image/jpeg"},         {"/a.gif", "image/gif"},
        {"/a.bmp", "image/bmp"},          {"/a.ico", "image/vnd.microsoft.icon"},
        {"/a.tiff", "image/tiff"},        {"/a.tif", "image/tiff"},
        {"/a.svg", "image/svg+xml"},      {"/a.svgz", "image/svg+xml"},
        {"/a.wasm", "application/text"},  {"/noextension", "application/text"},
        {"/dir.d/file", "application/text"},  // the extension starts at the last point of the whole path
        {"/a.tar.gz", "application/text"},  {"/a.", "application/text"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(HttpFileServer::content_type_of(path), type) << path;
}

TEST(DocumentPath, RootWithoutOneTrailingSlashThenTheTarget) {
    EXPECT_EQ(HttpFileServer::document_path("/srv/www", "/a.txt"), "/srv/www/a.txt");
    EXPECT_EQ(HttpFileServer::document_path("/srv/www/", "/a.txt"), "/srv/www/a.txt");
    EXPECT_EQ(HttpFileServer::document_path("/srv/www//", "/a.txt"), "/srv/www//a.txt");
    EXPECT_EQ(HttpFileServer::document_path("", "/a.txt"), "/a.txt");
}

TEST(RequestTarget, QueryStrippedAndEscapesDecoded) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/a.txt", "/a.txt"},
        {"/a.txt?x=1&y=%zz", "/a.txt"},
        {"/a%20b.txt", "/a b.txt"},
        {"/%2e%2E/etc/passwd", "/../etc/passwd"},
        {"/caf%C3%A9", "/caf\xC3\xA9"},
        {"/a+b", "/a+b"},
        {"/nul%00.txt", std::string("/nul\0.txt", 9)},
        {"/%zz", std::nullopt},
        {"/%4", std::nullopt},
        {"/%", std::nullopt},
        {"?only=query", ""},
    };
    for (const auto& [target, decoded] : cases) EXPECT_EQ(svc::decodeTarget(target), decoded) << target;
}

TEST(RequestTarget, HtmlEscaping) {
    EXPECT_EQ(svc::escapeHtml("/<script>alert('x')</script>&\"y\""),
              "/&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;y&quot;");
    EXPECT_EQ(svc::escapeHtml("/plain.txt"), "/plain.txt");
}

// Both ways of opening (openat2, and the walk of kernels without it) answer alike.
class OpenInsideRoot : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { svc::setUseOpenat2(GetParam()); }
    void TearDown() override { svc::setUseOpenat2(true); }

    // The opened file's path relative to the root, or the error.
    static std::string resolve(const std::filesystem::path& root, const std::string& rootText,
                               const std::string& target) {
        std::error_code ec;
        const auto file = svc::openInsideRoot(rootText, target, ec);
        if (ec) return "error: " + ec.message();
        EXPECT_TRUE(file.valid());
        std::error_code linkError;
        const auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file.get()), linkError);
        return std::filesystem::relative(opened, std::filesystem::canonical(root)).string();
    }
};

TEST_P(OpenInsideRoot, RegularFilesInsideTheRootOnly) {
    httptest::TempDir outside;
    outside.write("secret.txt", "secret");
    httptest::TempDir dir;
    dir.write("www/index.html", "<p>hi</p>");
    dir.write("www/sub/page.txt", "page");
    const auto www = dir.path() / "www";
    const auto root = www.string();
    std::filesystem::create_symlink(outside.path() / "secret.txt", www / "escape.txt");
    std::filesystem::create_symlink(outside.path(), www / "escape-dir");
    std::filesystem::create_symlink("../../" + outside.path().filename().string() + "/secret.txt", www / "sub/rel-escape");
    std::filesystem::create_symlink(www / "sub/page.txt", www / "inside-link.txt");
    std::filesystem::create_symlink("sub/page.txt", www / "relative-link.txt");
    std::filesystem::create_symlink("../index.html", www / "sub/up-link.html");
    std::filesystem::create_directory_symlink("sub", www / "sub-link");
    std::filesystem::create_symlink("loop", www / "loop");
    ASSERT_EQ(mkfifo((www / "fifo").c_str(), 0600), 0);

    const std::string missing = "error: " + std::make_error_code(std::errc::no_such_file_or_directory).message();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/index.html", "index.html"},
        {"/sub/page.txt", "sub/page.txt"},
        {"//sub/./page.txt", "sub/page.txt"},
        {"/inside-link.txt", "sub/page.txt"},  // links that stay inside are followed
        {"/relative-link.txt", "sub/page.txt"},
        {"/sub/up-link.html", "index.html"},
        {"/sub-link/page.txt", "sub/page.txt"},
        {"/escape.txt", missing},
        {"/escape-dir/secret.txt", missing},
        {"/sub/rel-escape", missing},
        {"/sub", missing},   // a directory
        {"/fifo", missing},  // would block the reader for good
        {"/nothing.txt", missing},
        {"/" + (outside.path() / "secret.txt").string(), missing},
        {"/index.html/x", "error: " + std::make_error_code(std::errc::not_a_directory).message()},
        {"/loop", "error: " + std::make_error_code(std::errc::too_many_symbolic_link_levels).message()},
    };
    for (const auto& [target, want] : cases) EXPECT_EQ(resolve(www, root, target), want) << target;
    EXPECT_EQ(resolve(www, root + "/", "/sub/page.txt"), "sub/page.txt");
    EXPECT_EQ(resolve(www, "", (outside.path() / "secret.txt").string()), missing);  // an empty root serves nothing
    EXPECT_EQ(resolve(www, (dir.path() / "no-root").string(), "/index.html"), missing);
}

namespace {
// Reports whether anything opened a file while it lived (inotify's open events; an
// O_PATH look-up is no open and, on the kernels that say so, reports nothing).
class OpenWatch {
public:
    explicit OpenWatch(const std::filesystem::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, file.c_str(), IN_OPEN) < 0) ADD_FAILURE() << "inotify: " << errno;
    }
    ~OpenWatch() { close(fd_); }
    bool opened() {
        alignas(inotify_event) char buf[4096];
        return read(fd_, buf, sizeof buf) > 0;
    }

private:
    int fd_;
};
}  // namespace

// Special files are found and refused without being opened: opening a device can have
// effects, opening a FIFO to read waits for a writer, and a socket cannot be opened (it
// answered 500). Each is a missing file, like a directory.
TEST_P(OpenInsideRoot, SpecialFilesAreMissingAndNeverOpened) {
    httptest::TempDir dir;
    const auto www = dir.path() / "www";
    dir.write("www/probe.txt", "probe");
    ASSERT_EQ(mkfifo((www / "fifo").c_str(), 0600), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (www / "socket").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    ASSERT_EQ(listen(listener, 1), 0);
    std::vector<std::string> targets{"/fifo", "/socket"};
    // A device node like /dev/null, where the system lets us make one.
    if (mknod((www / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        targets.push_back("/device");
    else
        std::printf("no device node (mknod: %s)\n", std::strerror(errno));

    // Whether this kernel keeps O_PATH look-ups out of inotify (older ones report them).
    bool watchable = false;
    {
        OpenWatch probe(www / "probe.txt");
        { svc::Descriptor look(open((www / "probe.txt").c_str(), O_PATH | O_CLOEXEC)); }
        watchable = !probe.opened();
        { svc::Descriptor really(open((www / "probe.txt").c_str(), O_RDONLY | O_CLOEXEC)); }
        ASSERT_TRUE(probe.opened()) << "inotify reports opens";
    }
    if (!watchable) std::printf("this kernel reports O_PATH look-ups as opens: only the answers are checked\n");

    const std::string missing = "error: " + std::make_error_code(std::errc::no_such_file_or_directory).message();
    for (const auto& target : targets) {
        OpenWatch watch(www / target.substr(1));
        EXPECT_EQ(resolve(www, www.string(), target), missing) << target;
        if (watchable) {
            EXPECT_FALSE(watch.opened()) << target << " was opened";
        }
    }
    // A link inside the root to a special file is refused alike.
    std::filesystem::create_symlink("fifo", www / "fifo-link");
    OpenWatch watch(www / "fifo");
    EXPECT_EQ(resolve(www, www.string(), "/fifo-link"), missing);
    if (watchable) {
        EXPECT_FALSE(watch.opened()) << "the FIFO behind the link was opened";
    }
    close(listener);
}

// A folder swapped for a link to the outside in a loop: every open gets the inside
// file or a refusal, never the outside one.
TEST_P(OpenInsideRoot, NeverTheOutsideWhileAFolderIsSwappedForALink) {
    httptest::TempDir dir;
    dir.write("www/swap/page.txt", "inside");
    dir.write("outside/page.txt", "OUTSIDE");
    std::filesystem::create_directory_symlink(dir.path() / "outside", dir.path() / "www/swap-link");
    const std::string root = (dir.path() / "www").string();
    long inside = 0, outside = 0, refused = 0;
    {
        lumeko::testing::Swapper swapper(dir.path() / "www/swap", dir.path() / "www/swap-link");
        ASSERT_TRUE(swapper.waitUntilSwapping());
        // Enough opens to meet the swaps many times, within about a second on a slow build.
        const lumeko::testing::RaceTime time(20000, std::chrono::seconds(1));
        for (long i = 0; time.goOn(i, refused); ++i) {
            std::error_code ec;
            const auto file = svc::openInsideRoot(root, "/swap/page.txt", ec);
            if (ec) {
                ++refused;
                continue;
            }
            char buf[16];
            const ssize_t n = read(file.get(), buf, sizeof buf);
            (std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0) == "inside" ? inside : outside)++;
        }
    }
    std::printf("inside %ld, outside %ld, refused %ld\n", inside, outside, refused);
    EXPECT_EQ(outside, 0);
    EXPECT_GT(inside, 0);
    EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenInsideRoot, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Openat2" : "Walk"; });

TEST(AcceptPolicy, ExhaustionBacksOffBrokenListenerStopsOthersGoOn) {
    using V = svc::AcceptVerdict;
    const std::vector<std::pair<int, V>> cases{
        {EMFILE, V::BackOff},      {ENFILE, V::BackOff},      {ENOBUFS, V::BackOff},   {ENOMEM, V::BackOff},
        {EBADF, V::Stop},          {EINVAL, V::Stop},         {ENOTSOCK, V::Stop},     {EOPNOTSUPP, V::Stop},
        {ECONNABORTED, V::AcceptAgain}, {EPERM, V::AcceptAgain}, {EPROTO, V::AcceptAgain},
        {ENETDOWN, V::AcceptAgain}, {EHOSTUNREACH, V::AcceptAgain}, {EINTR, V::AcceptAgain},
    };
    for (const auto& [value, verdict] : cases)
        EXPECT_EQ(svc::acceptVerdict({value, boost::system::system_category()}), verdict) << value;
    EXPECT_EQ(svc::acceptVerdict(boost::asio::error::operation_aborted), V::Stop);
}

// The file the desktop's opener is given in place of the page's address: it leads to the page,
// only zarn's user can read it, and its own address carries nothing secret.
#include "app/page_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/temp_dir.h"

namespace zarn::app {
namespace {

namespace fs = std::filesystem;

// "file://" and the path, with every %XX turned back into its byte.
fs::path pathOfFileUrl(const std::string& url) {
  std::string path;
  for (std::size_t i = std::string("file://").size(); i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      path += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += url[i];
    }
  }
  return path;
}

TEST(PageLink, TheFileSendsTheBrowserToTheAddressAndNothingElse) {
  const std::string address = "http://127.0.0.1:41234/?token=Ab-_9z";
  const std::string html = pageLinkHtml(address);
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">"), std::string::npos)
      << html;
  EXPECT_NE(html.find("location.replace('" + address + "');"), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"" + address + "\">"), std::string::npos) << html;

  // Whatever an address held, it could neither end the attribute nor the script.
  const std::string odd = pageLinkHtml("http://x/?a=\"><script>1</script>&b='c'");
  EXPECT_EQ(odd.find("\"><script>1"), std::string::npos) << odd;
  EXPECT_EQ(odd.find("</script>&"), std::string::npos) << odd;
  EXPECT_NE(odd.find("&quot;&gt;&lt;script&gt;1&lt;/script&gt;&amp;b='c'"), std::string::npos) << odd;
  EXPECT_NE(odd.find("\\u003C/script>&b=\\'c\\'"), std::string::npos) << odd;
}

TEST(PageLink, FileUrlsEscapeEverythingButPlainNameBytes) {
  struct Case {
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"/home/ann/.local/share/zarn/page/open.html", "file:///home/ann/.local/share/zarn/page/open.html"},
      {"/data/my zarn/#1?x=%/a", "file:///data/my%20zarn/%231%3Fx%3D%25/a"},
      {"/d/\xC3\xA9t\xC3\xA9/~_-.", "file:///d/%C3%A9t%C3%A9/~_-."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileUrl(c.path), c.url);
    EXPECT_EQ(pathOfFileUrl(c.url), fs::path(c.path));
  }
}

TEST(PageLink, WrittenForZarnsUserAloneAndTakenAwayAtTheEnd) {
  platform::test::TempDir dir;
  const fs::path data = dir.path() / "my data #1";
  const platform::Documents documents(data);
  // A folder of that name left readable by others is closed to them.
  fs::create_directory(data / "page");
  fs::permissions(data / "page", fs::perms::all);
  const auto url = writePageLink(documents, "http://127.0.0.1:41234/?token=T0k3n");
  ASSERT_TRUE(url);
  const fs::path file = pathOfFileUrl(*url);
  EXPECT_EQ(file, fs::canonical(data) / "page" / "open.html");
  EXPECT_EQ(url->find("T0k3n"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            pageLinkHtml("http://127.0.0.1:41234/?token=T0k3n"));

  removePageLink(documents);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace zarn::app

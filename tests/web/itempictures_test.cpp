// The items' pictures: only a code's digits name a file, only JPEG, PNG and WebP bytes within
// the bound are pictures, nothing is reached through a link that leads out of the folder, a
// file replaced on disk is read again, a folder is listed from its files' first bytes, and the
// cache of pictures read gives way within the budget of bodies, least recently served first.
#include "web/itempictures.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

using Outcome = PictureLook::Outcome;

const std::string Png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of a png";
const std::string Jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "rest of a jpeg";
const std::string Webp = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16) + "rest";

class Pictures : public ::testing::Test
{
protected:
    void SetUp() override
    {
        base = std::filesystem::temp_directory_path() /
               ("lumbrio-pictures-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(base);
        folder = base / "fotos";
        std::filesystem::create_directories(folder / "sub");
    }
    void TearDown() override { std::filesystem::remove_all(base); }

    void write(const std::string &name, const std::string &bytes)
    {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }
    /// The picture of an item code, read whole as the server reads one it does not hold.
    std::optional<ItemPicture> find(const std::string &code)
    {
        const std::optional<std::vector<std::string>> names = pictureNames(code);
        if (!names)
            return std::nullopt;
        PictureLook look = lookPicture(folder, *names, std::nullopt, kMaxPictureBytes);
        if (look.outcome != Outcome::Read)
            return std::nullopt;
        return look.picture;
    }

    std::filesystem::path base;
    std::filesystem::path folder;
};

TEST_F(Pictures, OnlyACodesDigitsNameAFileAndOnlyPicturesAreServed)
{
    write("7501.png", Png);
    write("7502.jpg", Jpeg);
    write("7503.webp", Webp);
    write("7504.jpg", "GIF89a not a jpeg at all");                    // a non-picture named .jpg
    write("7505.gif", "GIF89a");                                      // another extension
    write("7506.jpg", Jpeg + std::string(3 * 1024 * 1024, 'x'));      // 3 MiB
    write("7507.jpg", Jpeg + std::string(2 * 1024 * 1024 - 18, 'x')); // exactly 2 MiB
    write("sub/7508.png", Png);
    write("7509.png", Png);
    std::filesystem::create_directory(folder / "7510.jpg"); // a folder, not a file
    write("7511.jpg", "not a picture");                     // the first name is none: the next
    write("7511.png", Png);
    struct Case
    {
        std::string code;
        const char *type; ///< nullptr: no picture
    };
    const Case cases[] = {
        {"7501", "image/png"},
        {"7502", "image/jpeg"},
        {"7503", "image/webp"},
        {"7504", nullptr},
        {"7505", nullptr},
        {"7506", nullptr},
        {"7507", "image/jpeg"},
        {"7510", nullptr},
        {"7511", "image/png"},
        {"0000", nullptr}, // missing
        {"", nullptr},
        {"7501.png", nullptr},
        {"../7501", nullptr},
        {"..%2F7501", nullptr},
        {"sub/7508", nullptr},
        {"sub%2F7508", nullptr},
        {"/7501", nullptr},
        {std::string("7509\0", 5), nullptr},
        {"123456789012345678901", nullptr}, // longer than a code
        {" 7501", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const std::optional<ItemPicture> picture = find(c.code);
        ASSERT_EQ(picture.has_value(), c.type != nullptr);
        if (picture) {
            EXPECT_EQ(picture->type, c.type);
        }
    }
    const std::optional<ItemPicture> png = find("7501");
    ASSERT_TRUE(png);
    EXPECT_EQ(*png->bytes, Png);
    EXPECT_EQ(png->etag.front(), '"');
    EXPECT_EQ(png->etag.back(), '"');
}

// A link that stays in the folder is followed; one that leads out of it is no picture, however
// good a picture it points at, for an item and for the idle screen's listing alike.
TEST_F(Pictures, ALinkOutOfTheFolderIsNoPicture)
{
    std::ofstream(base / "outside.png", std::ios::binary) << Png;
    write("inside.png", Png);
    std::filesystem::create_symlink(base / "outside.png", folder / "1.png");
    std::filesystem::create_symlink("../outside.png", folder / "2.png");
    std::filesystem::create_symlink("inside.png", folder / "3.png");
    std::filesystem::create_symlink(folder / "inside.png", folder / "4.png"); // absolute, inside
    std::filesystem::create_symlink(base, folder / "arriba");
    EXPECT_FALSE(find("1"));
    EXPECT_FALSE(find("2"));
    EXPECT_TRUE(find("3"));
    EXPECT_TRUE(find("4"));
    EXPECT_EQ(lookPicture(folder, {"arriba/outside.png"}, std::nullopt, kMaxPictureBytes).outcome,
              Outcome::None);
    EXPECT_EQ(listPictures(folder), (std::vector<std::string>{"3.png", "4.png", "inside.png"}));
}

TEST_F(Pictures, AFileReplacedOnDiskIsServedFresh)
{
    write("42.png", Png);
    const std::vector<std::string> names = *pictureNames("42");
    const PictureLook before = lookPicture(folder, names, std::nullopt, kMaxPictureBytes);
    ASSERT_EQ(before.outcome, Outcome::Read);
    EXPECT_EQ(before.name, "42.png");
    EXPECT_EQ(before.identity.size, Png.size());
    const std::pair<std::string, FileIdentity> known{before.name, before.identity};
    EXPECT_EQ(lookPicture(folder, names, known, 0).outcome, Outcome::Unchanged)
        << "the same file, no room needed";
    EXPECT_EQ(find("42")->etag, before.picture.etag) << "the same file, the same tag";
    // A client that holds the picture: told so without reading it, whatever the room.
    const PictureLook held =
        lookPicture(folder, names, std::nullopt, 0, kMaxPictureBytes, before.picture.etag);
    EXPECT_EQ(held.outcome, Outcome::Tagged);
    EXPECT_EQ(held.picture.type, "image/png");
    EXPECT_FALSE(held.picture.bytes);

    // Another picture, written over the name with a later time: its bytes and another tag, and
    // without room for it, only its size.
    write("42.png", Png + "changed");
    std::filesystem::last_write_time(folder / "42.png",
                                     std::filesystem::last_write_time(folder / "42.png") +
                                         std::chrono::seconds(2));
    const PictureLook unread = lookPicture(folder, names, known, 0);
    EXPECT_EQ(unread.outcome, Outcome::Found);
    EXPECT_EQ(
        lookPicture(folder, names, std::nullopt, 0, kMaxPictureBytes, before.picture.etag).outcome,
        Outcome::Found)
        << "the client's copy is the old one";
    EXPECT_EQ(unread.identity.size, Png.size() + 7);
    EXPECT_EQ(lookPicture(folder, names, known, Png.size()).outcome, Outcome::Found)
        << "less room than the picture takes";
    const PictureLook after = lookPicture(folder, names, known, unread.identity.size);
    ASSERT_EQ(after.outcome, Outcome::Read);
    EXPECT_EQ(*after.picture.bytes, Png + "changed");
    EXPECT_NE(after.picture.etag, before.picture.etag);

    // Removed: no picture.
    std::filesystem::remove(folder / "42.png");
    EXPECT_EQ(lookPicture(folder, names, known, kMaxPictureBytes).outcome, Outcome::None);
}

// The idle screen's folder: its pictures in name order, told by their first bytes and size,
// whatever their length.
TEST_F(Pictures, AFolderIsListedByItsPicturesFirstBytes)
{
    write("b.png", Png);
    write("a.jpg", Jpeg + std::string(2 * 1024 * 1024 - 18, 'x'));
    write("c.webp", Webp);
    write("d.jpg", "not a picture");
    write("e.jpg", Jpeg + std::string(2 * 1024 * 1024, 'x')); // over 2 MiB
    write(".f.png", Png);                                     // hidden
    write("notas.txt", Png);                                  // another extension
    EXPECT_EQ(listPictures(folder), (std::vector<std::string>{"a.jpg", "b.png", "c.webp"}));
    EXPECT_EQ(listPictures(base / "none"), std::vector<std::string>{});
}

// The cache keeps what the budget allows: a picture that needs room pushes out the one served
// least recently, and a picture still being sent stays counted after it left the cache.
TEST(PictureCacheBudget, TheLeastRecentlyServedGiveWayForRoom)
{
    const std::size_t size = 1000;
    BodyBudget budget(3 * size);
    PictureCache cache;
    budget.shed = [&] { return cache.shed(); };
    const auto bytes = [&](char c) { return std::make_shared<const std::string>(size, c); };
    const auto keep = [&](const std::string &key, std::shared_ptr<const std::string> b) {
        std::optional<BodyBudget::Hold> room = budget.reserve(size);
        if (!room)
            return false;
        cache.put(key, {key, {}, {b, "image/png", "\"t\""}}, budget.fill(std::move(*room), b));
        return true;
    };
    const auto one = bytes('1');
    ASSERT_TRUE(keep("1", one));
    ASSERT_TRUE(keep("2", bytes('2')));
    ASSERT_TRUE(keep("3", bytes('3')));
    EXPECT_EQ(budget.used(), 3 * size);
    ASSERT_TRUE(cache.find("1")); // 2 is now the least recently served
    ASSERT_TRUE(keep("4", bytes('4')));
    EXPECT_FALSE(cache.find("2"));
    EXPECT_TRUE(cache.find("1") && cache.find("3") && cache.find("4"));
    EXPECT_EQ(budget.used(), 3 * size);
    EXPECT_EQ(cache.bytes(), 3 * size);

    // Picture 1 is being sent: when it leaves the cache its bytes still count, once, so that
    // making room for 5 takes the next least recently served (3) as well.
    std::optional<BodyBudget::Hold> sending = budget.hold(one);
    ASSERT_TRUE(sending);
    EXPECT_EQ(budget.used(), 3 * size);
    ASSERT_TRUE(cache.find("3") && cache.find("4")); // 1 is the least recently served, then 3
    ASSERT_TRUE(keep("5", bytes('5')));
    EXPECT_FALSE(cache.find("1", false));
    EXPECT_FALSE(cache.find("3", false));
    EXPECT_TRUE(cache.find("4", false) && cache.find("5", false));
    EXPECT_EQ(budget.used(), 3 * size);
    sending.reset();
    EXPECT_EQ(budget.used(), 2 * size);
    // A body larger than the bound gets no room, whatever is given up for it.
    EXPECT_FALSE(budget.hold(std::make_shared<const std::string>(4 * size, 'p')));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(budget.used(), 0u);
}

} // namespace
} // namespace lumbrio

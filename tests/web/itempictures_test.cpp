// The items' pictures: only a code's digits name a file, only JPEG, PNG and WebP bytes within
// the bound are pictures, a file replaced on disk is read again, and the cache keeps its bound.
#include "web/itempictures.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

const std::string Png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of a png";
const std::string Jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "rest of a jpeg";
const std::string Webp = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16) + "rest";

class Pictures : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = std::filesystem::temp_directory_path() /
                 ("lumbrio-pictures-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "sub");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    void write(const std::string &name, const std::string &bytes)
    {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }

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
    ItemPictures pictures(folder);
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
        const std::optional<ItemPicture> picture = pictures.find(c.code);
        ASSERT_EQ(picture.has_value(), c.type != nullptr);
        if (picture) {
            EXPECT_EQ(picture->type, c.type);
        }
    }
    const std::optional<ItemPicture> png = pictures.find("7501");
    ASSERT_TRUE(png);
    EXPECT_EQ(*png->bytes, Png);
    EXPECT_EQ(png->etag.front(), '"');
    EXPECT_EQ(png->etag.back(), '"');
}

TEST_F(Pictures, AFileReplacedOnDiskIsServedFresh)
{
    write("42.png", Png);
    ItemPictures pictures(folder);
    const std::optional<ItemPicture> before = pictures.find("42");
    ASSERT_TRUE(before);
    EXPECT_EQ(pictures.find("42")->etag, before->etag) << "the same file, the same tag";

    // Another picture, written over the name with a later time: its bytes and another tag.
    write("42.png", Png + "changed");
    std::filesystem::last_write_time(folder / "42.png",
                                     std::filesystem::last_write_time(folder / "42.png") +
                                         std::chrono::seconds(2));
    const std::optional<ItemPicture> after = pictures.find("42");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after->bytes, Png + "changed");
    EXPECT_NE(after->etag, before->etag);

    // Removed: no picture, and nothing of it left in the cache.
    std::filesystem::remove(folder / "42.png");
    EXPECT_FALSE(pictures.find("42"));
    EXPECT_EQ(pictures.cachedBytes(), 0u);
}

TEST_F(Pictures, TheCacheKeepsItsBoundAndDropsTheLeastRecentlyServed)
{
    const std::string big = Png + std::string(1000, 'x');
    for (const char *code : {"1", "2", "3"})
        write(std::string(code) + ".png", big);
    ItemPictures pictures(folder, ItemPictures::kMaxBytes, 2 * big.size());
    ASSERT_TRUE(pictures.find("1"));
    ASSERT_TRUE(pictures.find("2"));
    EXPECT_EQ(pictures.cachedBytes(), 2 * big.size());
    ASSERT_TRUE(pictures.find("1")); // 2 is now the least recently served
    ASSERT_TRUE(pictures.find("3"));
    EXPECT_EQ(pictures.cachedBytes(), 2 * big.size());
    // Served all the same when the cache holds none of it.
    EXPECT_EQ(*pictures.find("2")->bytes, big);
    EXPECT_LE(pictures.cachedBytes(), 2 * big.size());
}

} // namespace
} // namespace lumbrio

// Image work of the previews: formats from content, header dimensions,
// decoding every format, fitting, resizing, PNG and Base64.
#include "platform/output_image.hpp"
#include "input/output_image_fixture.hpp"

#include <gtest/gtest.h>

namespace dovize::input::testing {
namespace {

using namespace platform::output_image;

TEST(OutputImage, EveryFormatIsRecognisedFromItsBytesReadAndDecoded) {
  struct Case {
    std::string name;
    std::string bytes;
    Format format;
    std::uint32_t w, h;
  } cases[] = {
      {"png", gray_png(7, 3), Format::png, 7, 3},    {"jpeg", rgb_jpeg(9, 4), Format::jpeg, 9, 4},
      {"webp", rgba_webp(5, 6), Format::webp, 5, 6}, {"bmp", rgb_bmp(4, 2), Format::bmp, 4, 2},
      {"gif", tiny_gif(), Format::gif, 1, 1},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    const auto f = recognise(c.bytes);
    ASSERT_TRUE(f.has_value()) << c.name;
    EXPECT_EQ(*f, c.format) << c.name;
    auto d = read_dimensions(*f, c.bytes);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error();
    EXPECT_EQ(d->width, c.w) << c.name;
    EXPECT_EQ(d->height, c.h) << c.name;
    auto img = decode(*f, c.bytes);
    ASSERT_TRUE(img.ok()) << c.name << ": " << img.error();
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->height, c.h);
    EXPECT_EQ(img->pixels.size(), static_cast<std::size_t>(c.w) * c.h * 4);
  }
  EXPECT_EQ(media_type(Format::webp), "image/webp");
  EXPECT_FALSE(recognise("plain text").has_value());
  EXPECT_FALSE(recognise("").has_value());
}

TEST(OutputImage, HeaderDimensionsNeedNoDecodeAndBrokenDataFails) {
  const auto before = decode_count();
  const std::string header = png_header_only(8001, 5000);
  auto d = read_dimensions(Format::png, header);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->width, 8001u);
  EXPECT_EQ(d->height, 5000u);
  EXPECT_EQ(decode_count(), before);
  EXPECT_FALSE(decode(Format::png, header).ok());
  std::string jpeg = rgb_jpeg(8, 8);
  EXPECT_FALSE(decode(Format::jpeg, jpeg.substr(0, 20)).ok());
  EXPECT_FALSE(read_dimensions(Format::webp, "RIFF\0\0\0\0WEBPxxxx").ok());
  EXPECT_FALSE(decode(Format::gif, "GIF89a\x01\x00\x01\x00").ok());
}

TEST(OutputImage, ThumbnailsFitInsideTheBoxWithTheAspectRatioKept) {
  struct Case {
    std::uint32_t w, h, tw, th;
  } cases[] = {{100, 50, 360, 180}, {3600, 2400, 360, 240}, {1, 10000, 1, 240}, {8000, 5000, 360, 225},
               {10000, 1, 360, 1},  {360, 240, 360, 240},   {1, 1, 240, 240}};
  for (const auto& c : cases) {
    const auto d = fit_within({c.w, c.h}, 360, 240);
    EXPECT_EQ(d.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(d.height, c.th) << c.w << "x" << c.h;
  }
  // The resizer handles one-pixel sides both ways.
  for (auto [from, to] : {std::pair<Dimensions, Dimensions>{{1, 10000}, {1, 240}},
                          {{100, 50}, {360, 180}},
                          {{10000, 1}, {360, 1}},
                          {{1, 1}, {240, 240}}}) {
    Rgba img;
    img.width = from.width;
    img.height = from.height;
    img.pixels.assign(static_cast<std::size_t>(from.width) * from.height * 4, 77);
    auto out = resize(img, to);
    ASSERT_TRUE(out.ok()) << from.width << "x" << from.height << ": " << out.error();
    auto png = encode_png(*out);
    ASSERT_TRUE(png.ok()) << png.error();
    auto back = read_dimensions(Format::png, *png);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->width, to.width);
    EXPECT_EQ(back->height, to.height);
    auto pixels = decode(Format::png, *png);
    ASSERT_TRUE(pixels.ok());
    EXPECT_NEAR(pixels->pixels[0], 77, 2);
  }
}

}  // namespace
}  // namespace dovize::input::testing

// Prints a PNG's size and one pixel as "W H R G B A", for the tool runs.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: png_pixel FILE X Y\n");
        return 2;
    }
    png_image image = {};
    // libpng checks this field when reading begins, so it must be set on the zeroed struct first.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[1])) {
        fprintf(stderr, "png_pixel: %s\n", image.message);
        return 1;
    }
    // Reading the header fills in width and height. The format must be chosen before
    // PNG_IMAGE_SIZE, which derives the buffer size from it.
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        fprintf(stderr, "png_pixel: %s\n", image.message);
        return 1;
    }
    const long x = atol(argv[2]), y = atol(argv[3]);
    if (x < 0 || y < 0 || x >= (long)image.width || y >= (long)image.height) {
        fprintf(stderr, "png_pixel: (%ld, %ld) lies outside the picture\n", x, y);
        return 1;
    }
    // Rows are packed at four bytes a pixel: in a picture 10 wide, (3, 2) starts at byte (2 * 10 +
    // 3) * 4 = 92.
    const png_byte* p = &pixels[((size_t)y * image.width + (size_t)x) * 4];
    printf("%u %u %u %u %u %u\n", image.width, image.height, p[0], p[1], p[2], p[3]);
    return 0;
}

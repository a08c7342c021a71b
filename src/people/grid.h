// The pictures that AI questions about people show: an identity's best photos read from the media
// folder, decoded, and drawn as one JPEG grid of equal square cells, optionally numbered and with a red
// bar between rows, so that one picture carries a whole question.
//
// Grid geometry, for cell size C, R rows and M cells in the widest row: width M × (C + 4) − 4 (4-pixel
// gaps, none at the edges); row gap G = 4, or 12 with the row bar; height R × C + (R − 1) × G; cell
// (row, column) at x = column × (C + 4), y = row × (C + G); background (48, 48, 48). Each picture is fitted
// into its cell keeping its shape (small ones enlarged) and centred; its number box sits at the cell's
// origin plus (2, 2).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/picture.h"

namespace wv {

class DB;
class Root;

// The cell size every grid question uses.
inline constexpr int kGridCell = 256;

// The bytes of the first of the paths (relative to the media folder) that reads and is not empty, or
// nothing. A path that is absolute, holds "..", "." or an empty part, or leads through a link is passed
// over unread.
std::optional<std::string> readPicture(const Root& media, std::span<const std::string> paths);

// Up to n picture files of the identity: its sightings with a picture or a close-up, close-ups first,
// then the best quality, then the newest; each sighting's close-up, else its picture. A sighting whose
// files can't be read adds nothing, so fewer than n may come back; a query error gives none.
std::vector<std::string> bestPictures(DB* db, const Root& media, int64_t identity, int n);

// The files that decode (by their content: JPEG, or the first frame of a GIF), in order. With fitSide
// above 0, a JPEG is decoded at the smallest of the decoder's scales that still fills a fitSide square
// along its longer side (whole when none does): all that a cell of that size shows, and much cheaper for
// large pictures.
std::vector<rgbaPicture> decodeAll(std::span<const std::string> files, int fitSide = 0);

// The pictures cut into rows of `per` (above 0), the last row holding what is left.
std::vector<std::vector<rgbaPicture>> rowsOf(std::vector<rgbaPicture> pics, std::size_t per);

// The grid drawn in memory (see the top of this file): rows from the top, pictures from the left; a
// picture without width or height leaves its cell empty and takes no number. With numbers, the drawn
// pictures are numbered from 1 across the rows in order. "no photos" when no row has a cell.
Result<rgbaPicture> gridCanvas(const std::vector<std::vector<rgbaPicture>>& rows, int cell, bool rowBar,
                               bool numbers);
// The same grid as JPEG at quality 82.
Result<std::string> gridJPEG(const std::vector<std::vector<rgbaPicture>>& rows, int cell, bool rowBar,
                             bool numbers);

// Draws n in a black box at (x, y): 24 × digits + 8 pixels wide, 36 high, each digit a 5 × 7 pattern of
// white 4 × 4 squares. Whatever falls outside the picture is not drawn.
void drawNumber(rgbaPicture& p, int x, int y, int n);

}  // namespace wv

# Reads a window picture as a plain grey PGM (convert shot.png -colorspace Gray
# -depth 8 -compress none pgm:-) and says whether a chart's time axis is drawn
# on it: vertical grid lines down the plot area, and text (the labels) just
# below the area under each inner line. Prints what it found; exits 1 when the
# axis is not there.
function at(x, y) { return px[y * w + x] }
# A pixel of a thin vertical line: darker than the pixels two to either side.
function on_line(x, y) { return at(x, y) + 8 < at(x - 2, y) && at(x, y) + 8 < at(x + 2, y) }
{
  for (i = 1; i <= NF; i++) {
    if (header < 4) {
      if ($i ~ /^#/) break
      header++
      if (header == 2) w = $i
      if (header == 3) h = $i
      continue
    }
    px[n++] = $i
  }
}
END {
  if (n != w * h || w < 100 || h < 100) { print "not a picture"; exit 1 }
  # Columns that are a line for most of a long stretch: the grid lines and
  # the value axis's own line at the left edge.
  lines = 0
  for (x = 2; x < w - 2; x++) {
    count = 0
    for (y = 0; y < h; y++) count += on_line(x, y)
    if (count >= h / 4 && (lines == 0 || x - line[lines] > 3)) line[++lines] = x
  }
  if (lines < 4) { print "only " lines " vertical lines: no time grid"; exit 1 }
  # The plot area ends at the time axis's own line: the lowest row that is a
  # horizontal line from the first vertical line to the last.
  bottom = -1
  span = line[lines] - line[1] - 6
  for (y = 2; y < h - 2; y++) {
    count = 0
    for (x = line[1] + 3; x <= line[lines] - 3; x++)
      count += at(x, y) + 8 < at(x, y - 2) && at(x, y) + 8 < at(x, y + 2)
    if (count * 10 >= span * 8) bottom = y
  }
  if (bottom < 0) { print "no axis line along the plot area"; exit 1 }
  # Labels: dark pixels in the band below the area, near each inner line.
  for (i = 2; i < lines; i++) {
    ink = 0
    for (y = bottom + 3; y < bottom + 28 && y < h; y++)
      for (x = line[i] - 14; x <= line[i] + 14; x++)
        if (x >= 0 && x < w && at(x, y) < 128) ink++
    if (ink < 5) { print "no label under the grid line at x " line[i] " (area bottom " bottom ")"; exit 1 }
  }
  print lines " vertical lines, labels under the " (lines - 2) " inner ones below row " bottom
}

# Shared by the tests of installed trees (sourced): pictures and clips made by
# ffmpeg, outputs read back by ffmpeg and checked against the tint worked out
# here from the BT.601 formulas.

fail() { echo "FAIL: $*"; exit 1; }

# in.png and in.mp4 (10 frames) in the current folder, their colours in the
# middle of the range so that a tint stays inside the RGB cube.
make_inputs() {
  local mid="lutrgb=r=64+val/4:g=64+val/4:b=64+val/4"
  ffmpeg -v error -f lavfi -i "testsrc2=size=64x48,$mid" -frames:v 1 in.png
  ffmpeg -v error -f lavfi -i "testsrc2=size=64x48:rate=10,$mid" -frames:v 10 -c:v libx264 -pix_fmt yuv420p in.mp4
}

# The Cb and Cr samples (8-bit, limited range, BT.601) of the colour R G B.
tint_chroma() {
  awk -v r="$1" -v g="$2" -v b="$3" 'BEGIN {
    R = r / 255; G = g / 255; B = b / 255; Y = 0.299 * R + 0.587 * G + 0.114 * B
    printf "%d %d\n", 128 + 224 * (B - Y) / 1.772 + 0.5, 128 + 224 * (R - Y) / 1.402 + 0.5 }'
}

# Passes when every chroma sample of FILE's first frame, as ffmpeg decodes it
# to 4:4:4, lies within 3 of the tint's: expect_tint FILE WIDTH HEIGHT R G B
expect_tint() {
  local file="$1" n=$(($2 * $3)) want
  want="$(tint_chroma "$4" "$5" "$6")"
  ffmpeg -v error -i "$file" -frames:v 1 -f rawvideo -pix_fmt yuv444p - | od -An -v -tu1 -w1 |
    awk -v n="$n" -v want="$want" -v file="$file" '
      BEGIN { split(want, w, " ") }
      NR > n { c = NR <= 2 * n ? 1 : 2; d = $1 - w[c]; if (d < 0) d = -d; if (d > worst) worst = d; seen++ }
      END {
        if (seen != 2 * n) { printf "FAIL: %s: %d chroma samples, not %d\n", file, seen, 2 * n; exit 1 }
        if (worst > 3) { printf "FAIL: %s: chroma up to %d off the tint (%s)\n", file, worst, want; exit 1 }
      }' || exit 1
}

// --plot: the four tracks drawn from their envelope cells (one byte per
// 2048 frames, as a host display would) and the rendered mix, with a time
// axis, into a PNG through cairo.
#include "deck.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

// Keeps left and right peaks of a rendered mix in a bounded set of columns, then draws them under
// the tape tracks' envelopes on one time axis. Blocks of interleaved stereo go through add in
// playing order, since its running frame count alone decides which column a sample lands in.
// plot_png runs afterwards and takes the plotted length from that count, so the mix sets the time
// span for the track lanes too.
void MixPeaks::add(const float* x, int64_t n) {
    while (n > 0) {
        int64_t col = frames / width;
        if (col >= kColumns) {
            // Full: every two columns become one twice as wide.
            for (int c = 0; c < kColumns / 2; ++c) {
                // Merging in place works because c never passes 2 * c, so no source column is
                // overwritten before it is read.
                l[c] = std::max(l[2 * c], l[2 * c + 1]);
                r[c] = std::max(r[2 * c], r[2 * c + 1]);
            }
            // Dropping the upper half matters: those columns must come back as zeros from the
            // resize below, not with old peaks. The next pass then finds col at kColumns / 2.
            l.resize(kColumns / 2);
            r.resize(kColumns / 2);
            width *= 2;
            continue;
        }
        if ((int64_t)l.size() <= col) {
            l.resize((size_t)col + 1, 0.0f);
            r.resize((size_t)col + 1, 0.0f);
        }
        // Stops at the column's edge: with width 4 and frames 10, column 2 has room for 12 - 10 =
        // 2 more frames.
        int64_t k = std::min(n, (col + 1) * width - frames);
        float pl = l[(size_t)col], pr = r[(size_t)col];
        for (int64_t i = 0; i < k; ++i) {
            pl = std::max(pl, std::fabs(x[2 * i]));
            pr = std::max(pr, std::fabs(x[2 * i + 1]));
        }
        l[(size_t)col] = pl;
        r[(size_t)col] = pr;
        x += 2 * k;
        n -= k;
        frames += k;
    }
}

// from is the tape frame at which the mix begins; track cells are looked up by tape position, mix
// columns relative to from.
void plot_png(const std::string& path, Eng* g, const Session& s, const MixPeaks& mix, int64_t from) {
    const int64_t frames = mix.frames;
    const int W = 1200, lane = 100, gap = 8, left = 70, right = 20, top = 10, axis = 40;
    const int H = top + 5 * (lane + gap) + axis;
    const int pw = W - left - right;
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
    cairo_t* cr = cairo_create(surf);
    cairo_set_source_rgb(cr, 0.08, 0.09, 0.11);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);

    // An empty mix still gets a span of one frame, which keeps the divisions by secs below away
    // from zero.
    const int64_t span = std::max<int64_t>(frames, 1);
    const int64_t cells = eng_tape_cells(g);
    const double colors[5][3] = {{0.95, 0.55, 0.25}, {0.35, 0.75, 0.95}, {0.55, 0.85, 0.45},
                                 {0.85, 0.45, 0.85}, {0.95, 0.95, 0.95}};
    for (int ln = 0; ln < 5; ++ln) {
        double y0 = top + ln * (lane + gap), mid = y0 + lane / 2.0;
        cairo_set_source_rgb(cr, 0.14, 0.15, 0.18);
        cairo_rectangle(cr, left, y0, pw, lane);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
        cairo_move_to(cr, 8, mid + 4);
        char label[16];
        snprintf(label, sizeof label, ln < 4 ? "track %d" : "mix", ln + 1);
        cairo_show_text(cr, label);
        cairo_set_source_rgb(cr, colors[ln][0], colors[ln][1], colors[ln][2]);
        const uint8_t* env = ln < 4 ? eng_tape_env(g, ln) : nullptr;
        for (int x = 0; x < pw; ++x) {
            // f1 is exclusive and at least one past f0, so a span shorter than pw repeats frames
            // across pixels instead of leaving gaps.
            int64_t f0 = from + span * x / pw, f1 = std::max(f0 + 1, from + span * (x + 1) / pw);
            double hiv = 0, lov = 0;
            if (env) {
                // Frames 4000 up to 6200 touch cells 1 to 3. Beyond the last cell c1 falls below
                // c0, the loop is skipped and the track draws as silence.
                int64_t c0 = f0 / 2048, c1 = std::min<int64_t>((f1 - 1) / 2048, cells - 1);
                int m = 0;
                for (int64_t c = c0; c <= c1; ++c) m = std::max<int>(m, env[c]);
                hiv = m / 255.0;
                lov = -hiv;
            } else {
                // left channel upwards, right channel downwards
                int64_t c0 = (f0 - from) / mix.width, c1 = (f1 - from - 1) / mix.width;
                for (int64_t c = c0; c <= c1 && c < (int64_t)mix.l.size(); ++c) {
                    hiv = std::max<double>(hiv, mix.l[(size_t)c]);
                    lov = std::min<double>(lov, -mix.r[(size_t)c]);
                }
            }
            hiv = std::min(hiv, 1.0);
            lov = std::max(lov, -1.0);
            // The one-pixel minimum keeps silence visible as a centre line.
            cairo_rectangle(cr, left + x, mid - hiv * lane / 2, 1, std::max(1.0, (hiv - lov) * lane / 2));
        }
        // Fills the whole lane's bars as one path, before the next lane changes the colour.
        cairo_fill(cr);
    }
    // Time axis with a tick at a round step.
    double secs = (double)span / s.rate;
    const double steps[] = {0.1, 0.25, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300};
    double step = steps[0];
    for (double st : steps)
        if (secs / st <= 12) { step = st; break; }
    double ay = top + 5 * (lane + gap) + 4;
    cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, left, ay + 0.5);
    cairo_line_to(cr, left + pw, ay + 0.5);
    double t0 = (double)from / s.rate;
    // Ticks sit on multiples of step in tape time: t0 = 3.2 with step 0.5 starts at 3.5. The small
    // tolerance keeps a final tick that rounding pushed just past the end.
    for (double t = std::ceil(t0 / step) * step; t <= t0 + secs + 1e-9; t += step) {
        double x = left + (t - t0) / secs * pw;
        cairo_move_to(cr, x + 0.5, ay);
        cairo_line_to(cr, x + 0.5, ay + 6);
        char b[32];
        if (step < 1) snprintf(b, sizeof b, "%.2fs", t);
        else if (t >= 60) snprintf(b, sizeof b, "%d:%02d", (int)t / 60, (int)t % 60);
        else snprintf(b, sizeof b, "%gs", t);
        cairo_text_extents_t te;
        cairo_text_extents(cr, b, &te);
        cairo_move_to(cr, x - te.width / 2, ay + 20);
        cairo_show_text(cr, b);
    }
    // Draws the baseline and the ticks together; showing the labels in between leaves the pending
    // path intact.
    cairo_stroke(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surf);
    cairo_status_t st = cairo_surface_write_to_png(surf, path.c_str());
    cairo_surface_destroy(surf);
    if (st != CAIRO_STATUS_SUCCESS) fail(path + ": cannot write the plot (" + cairo_status_to_string(st) + ")");
}

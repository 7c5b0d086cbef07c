"""The shipped template set: one template per state and error code of the
daemon header, each rendering a complete table row with every action, and
pages that reach every action without anything from outside the device."""

import glob
import html.parser
import os
import re
import shutil
import subprocess
import unittest
import urllib.parse

from simlib import (CGI, COMPLETED, SOURCE, TEMPLATES, Daemon, PageAssertions, StreamOnce, entry_bytes, panel, reset_tree,
                    status)


def codes(prefix):
    with open(SOURCE + "/daemonlink/fenlow.h") as f:
        header = f.read()
    return {int(value) for value in re.findall(prefix + r"\w+\s*=\s*(-?\d+)", header)}


STATES = codes("FL_STATUS_")
ERRORS = codes("FL_ERROR_") - {0}


def read(name):
    with open(os.path.join(TEMPLATES, name), encoding="utf-8") as f:
        return f.read()


class TagBalance(html.parser.HTMLParser):
    """Counts opened and closed elements of the kinds that must pair up."""
    KINDS = ("table", "thead", "tbody", "tr", "td", "th", "form", "a", "div", "span", "section")

    def __init__(self):
        super().__init__()
        self.open = dict.fromkeys(self.KINDS, 0)
        self.cells = 0

    def handle_starttag(self, tag, attrs):
        if tag in self.open:
            self.open[tag] += 1
        if tag == "td":
            self.cells += 1

    def handle_endtag(self, tag):
        if tag in self.open:
            self.open[tag] -= 1


def balance(text):
    parser = TagBalance()
    parser.feed(text)
    parser.close()
    return parser


class TemplateFiles(unittest.TestCase):
    def test_one_template_per_code_and_no_others(self):
        self.assertTrue(STATES and ERRORS)
        found_states = {int(m) for m in re.findall(r"/status(-?\d+)\.tmpl$", "\n".join(glob.glob(TEMPLATES + "/*")),
                                                   re.M)}
        found_errors = {int(m) for m in re.findall(r"/error(-?\d+)\.tmpl$", "\n".join(glob.glob(TEMPLATES + "/*")),
                                                   re.M)}
        self.assertEqual(found_states, STATES)
        self.assertEqual(found_errors, ERRORS)

    def test_header_carries_the_shared_style(self):
        # The header is copied as it is but for the list's form and its
        # column headings, so it holds its own copy of the style the rendered
        # pages include.
        style = read("style.inc")
        header = read("header.tmpl")
        self.assertIn("<style>" + style + "</style>", header)
        self.assertIn('<meta http-equiv="refresh"', header)
        self.assertEqual(re.findall(r"\$\{\w*\}?", header), ["${LISTFORM}", "${COLUMNS}"])
        self.assertNotIn("<!--#include", header)
        self.assertEqual(balance(header + read("footer.tmpl")).open["table"], 0)

    def test_nothing_from_outside_and_no_scripts(self):
        for path in glob.glob(TEMPLATES + "/*"):
            content = read(os.path.basename(path))
            self.assertNotIn("<script", content.lower(), path)
            self.assertNotRegex(content, r'(src|href|action)="(https?:)?//', path)
            self.assertNotRegex(content, r"url\(|@import", path)

    def test_pages_carry_a_policy_against_scripts_and_foreign_resources(self):
        pages = [os.path.basename(p) for p in glob.glob(TEMPLATES + "/*") if "<head>" in read(os.path.basename(p))]
        self.assertEqual(sorted(pages), ["add.tmpl", "confirm.tmpl", "details.tmpl", "done.tmpl", "feeds.tmpl", "finished.tmpl", "folder.tmpl",
                                         "header.tmpl", "limits.tmpl", "option.tmpl"])
        for name in pages:
            head = read(name).split("</head>")[0]
            policies = re.findall(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)">', head)
            self.assertEqual(len(policies), 1, name)
            # Before anything that could load or run.
            self.assertLess(head.index("Content-Security-Policy"), head.index("<title>"), name)
            directives = {d.split()[0]: d.split()[1:] for d in policies[0].split(";") if d.strip()}
            self.assertEqual(directives["default-src"], ["'none'"], name)
            self.assertEqual(directives["form-action"], ["'self'"], name)
            self.assertEqual(directives["base-uri"], ["'none'"], name)
            self.assertNotIn("script-src", directives, name)
            for sources in directives.values():
                self.assertFalse([s for s in sources if s not in ("'none'", "'self'", "'unsafe-inline'")], name)
            self.assertNotIn("<base", read(name).lower(), name)


class RenderedRows(PageAssertions, unittest.TestCase):
    def setUp(self):
        reset_tree()

    def render(self, stream):
        daemon = StreamOnce(stream)
        try:
            page = panel()
        finally:
            daemon.close()
        self.assertEqual(page.returncode, 0, page.body)
        return page.body

    def test_every_state_and_error_renders_a_full_row(self):
        cases = [(state, 0) for state in sorted(STATES)] + [(4, error) for error in sorted(ERRORS)]
        stream = b"".join(entry_bytes(status=s, error=e, error_text=b"broken <%d>" % e if e else b"",
                                      name=b"torrent %d/%d & co" % (s, e), ident=1000 + i, progress=0.375,
                                      size=2 << 30)
                          for i, (s, e) in enumerate(cases))
        body = self.render(stream)
        self.lacks("Unknown status/error", body)
        self.lacks("${", body)
        self.lacks("[qSedStr", body)
        rows = re.findall(r"<tr class=\"torrent[^\"]*\">.*?</tr>", body, re.S)
        self.assertEqual(len(rows), len(cases))
        for i, ((state, error), row) in enumerate(zip(cases, rows)):
            with self.subTest(state=state, error=error):
                self.assertIn(f"torrent {state}/{error} &amp; co", row)
                self.assertIn('style="width:37.50%"', row)
                # Only the one of Start and Stop that applies; a removal asks first.
                stopped = state in (16, 32, 128)
                for action in ("start" if stopped else "stop", "moveup", "details", "confirm&amp;what=close"):
                    self.assertIn(f'href="{CGI}?action={action}&amp;id={1000 + i}"', row)
                self.assertNotIn(f"action={'stop' if stopped else 'start'}&amp;", row)
                self.assertNotIn("action=close&amp;", row)
                self.assertIn(f'aria-label="Details of torrent {state}/{error} &amp; co"', row)
                for value in ("2.00 GB", "512.00 MB", "128.00 MB", "100.00", "5.00", ">9<", "&darr;4", "&uarr;2",
                              "0.25"):
                    self.assertIn(value, row)
                # No remaining time while seeding or stopped.
                self.assertEqual("3 h 38 m" in row, error != 0 or state not in (8, 16, 32, 128))
                if error:
                    self.assertIn(f"broken &lt;{error}&gt;", row)
                counts = balance(row)
                self.assertEqual(counts.cells, 9)
                self.assertTrue(all(v == 0 for v in counts.open.values()), counts.open)
        counts = balance(body)
        for kind in ("table", "tbody", "tr", "td"):
            self.assertEqual(counts.open[kind], 0, kind)

    def test_no_torrents_still_gives_a_whole_table(self):
        body = self.render(b"")
        self.contains("<tbody></tbody>", body)
        self.assertEqual(balance(body).open["table"], 0)
        self.contains(f'href="{CGI}?action=add"', body)
        self.contains("The daemon holds no torrents.", body)
        self.lacks("The daemon holds no torrents.", self.render(entry_bytes(status=4, name=b"x", ident=1)))


class OtherPages(unittest.TestCase):
    def test_option_and_add_templates_reach_their_actions(self):
        option = read("option.tmpl")
        self.assertRegex(option, r'<form [^>]*method="post"[^>]*action="\$\{CGI\}"')
        self.assertIn('name="action" value="saveopt"', option)
        for name, placeholder in (("uploadlimit", "UPLOADLIMIT"), ("downloadlimit", "DOWNLOADLIMIT"),
                                  ("port", "PORT"), ("torrentactive", "TORRENTACTIVE")):
            self.assertRegex(option, rf'name="{name}"[^>]*value="\$\{{{placeholder}\}}"')
        # The URL is shown; a box sent before it (its value counts) clears it.
        self.assertRegex(option, r'<input type="text" [^>]*name="newtorrenturl"[^>]*value="\$\{NEWTORRENTURL\}"')
        self.assertLess(option.index('type="checkbox" name="newtorrenturl" value="-"'), option.index('type="text" id="newtorrenturl"'))
        self.assertTrue(option.rstrip().endswith("</html>"))

        add = read("add.tmpl")
        self.assertRegex(add, r'<form [^>]*method="post"[^>]*action="\$\{CGI\}"[^>]*enctype="multipart/form-data"')
        self.assertIn('name="action" value="add"', add)
        self.assertRegex(add, r'<input type="file" [^>]*name="binary"')
        # The shipped form asks for the check, and offers to load at once.
        self.assertIn('name="check" value="1"', add)
        self.assertIn('name="load" value="1"', add)
        self.assertIn('href="${CGI}"', add)
        self.assertNotIn("</body>", add)
        self.assertIn("${CGI}?action=getopt", read("footer.tmpl"))
        self.assertIn("${CGI}?action=add", read("footer.tmpl"))
        # The magnet link goes to "addmagnet" as its file name, with the
        # choices at add time; so does the upload.
        magnet = re.search(r'<form [^>]*method="post"[^>]*action="\$\{CGI\}">(.*?)</form>', add, re.S)
        self.assertIsNotNone(magnet)
        self.assertIn('name="action" value="addmagnet"', magnet.group(1))
        self.assertIn('name="filename"', magnet.group(1))
        for form in (magnet.group(1), add):
            self.assertIn('name="stopped" value="1"', form)
            self.assertIn('name="choose" value="1"', form)

    def test_finished_templates_make_a_whole_page_with_both_links(self):
        entry = read("finished_entry.tmpl")
        self.assertIn('href="${CGI}?action=download&amp;filename=${FILENAME}"', entry)
        self.assertIn('href="${CGI}?action=confirm&amp;what=finished&amp;filename=${FILENAME}"', entry)
        for placeholder in ("${NAME}", "${SIZE}", "${DATE}"):
            self.assertIn(placeholder, entry)
        for entries in ("", entry * 3):
            counts = balance(read("finished.tmpl") + entries + read("finished_footer.tmpl"))
            self.assertTrue(all(v == 0 for v in counts.open.values()), counts.open)
        self.assertTrue(read("finished_footer.tmpl").rstrip().endswith("</html>"))
        # Every page's navigation reaches the finished page.
        for name in ("header.tmpl", "add.tmpl", "option.tmpl", "finished.tmpl", "folder.tmpl"):
            self.assertRegex(read(name), r'<nav[ >].*href="(\$\{CGI\})?\?action=finished"', name)



class TextBrowser(PageAssertions, unittest.TestCase):
    """The status page as w3m shows it: every word apart, one button of
    Start and Stop per torrent, and no message that contradicts the list."""

    @unittest.skipUnless(shutil.which("w3m"), "w3m is not installed (scripts/install-deps)")
    def test_status_page_dump(self):
        reset_tree()
        open(COMPLETED + "done.iso", "w").close()
        daemon = Daemon()
        try:
            page = panel()
        finally:
            daemon.stop()
        self.assertEqual(page.returncode, 0, page.body)
        text = subprocess.run(["w3m", "-dump", "-T", "text/html", "-cols", "300", "-O", "UTF-8"],
                              input=page.body.encode(), stdout=subprocess.PIPE, check=True).stdout.decode()
        self.contains("Status | Finished | Upload | Settings", text)
        self.contains("debian-12.5.0-amd64-netinst.iso Downloading", text)
        self.contains("Big Buck Bunny (1080p, 2008).mkv Seeding", text)
        self.contains("Tracker error (downloading)", text)
        self.lacks("The daemon holds no torrents.", text)
        # The finished downloads have their own page; the old list stays out.
        self.lacks("Completed Torrents", text)
        self.lacks("done.iso", text)
        rows = [line for line in text.splitlines() if "Details" in line and "Close" in line]
        self.assertEqual(len(rows), 6, text)
        for row in rows:
            self.assertEqual(len(re.findall(r"\b(Start|Stop)\b", row)), 1, row)
        self.contains("All (6) | Downloading (", text)
        # The column headings, the list's buttons and slow mode, each word apart.
        self.assertRegex(text, r"Torrent added +Progress +Size +Down / up +KiB/s ↓ ↑ +Peers +Ratio +ETA +Actions")
        self.contains("Selected: Start Stop Close… All 6 shown: Start all Stop all Close all…", text)
        self.contains("Slow mode: off", text)

    @unittest.skipUnless(shutil.which("w3m"), "w3m is not installed (scripts/install-deps)")
    def test_page_after_acting_on_several(self):
        reset_tree()
        daemon = Daemon()
        try:
            picks = "&".join(f"pick={entry['id']}" for entry in status()[:2])
            page = panel(method="POST", body=f"action=many&do=stop&{picks}".encode())
        finally:
            daemon.stop()
        self.assertEqual(page.returncode, 0, page.body)
        text = subprocess.run(["w3m", "-dump", "-T", "text/html", "-cols", "300", "-O", "UTF-8"],
                              input=page.body.encode(), stdout=subprocess.PIPE, check=True).stdout.decode()
        lines = [line for line in text.splitlines() if line.strip()]
        self.assertEqual(lines, ["Torrents", "Status | Finished | Upload | Settings | Limits and schedule | Feeds",
                                 "Download limit: none · Upload limit: 200 KiB/s", "Slow mode: off",
                                 "Stopped 2 of 2 torrents", "All of them.", "Back to the list"], text)

    @unittest.skipUnless(shutil.which("w3m"), "w3m is not installed (scripts/install-deps)")
    def test_folder_view_dump(self):
        reset_tree()
        os.makedirs(COMPLETED + "Album/disc 1")
        for name in ("cover.jpg", "disc 1/01 intro.flac"):
            with open(COMPLETED + "Album/" + name, "wb") as f:
                f.write(b"x" * 2048)
        page = panel("action=folder&filename=" + urllib.parse.quote(COMPLETED + "Album"))
        self.assertEqual(page.returncode, 0, page.body)
        text = subprocess.run(["w3m", "-dump", "-T", "text/html", "-cols", "300", "-O", "UTF-8"],
                              input=page.body.encode(), stdout=subprocess.PIPE, check=True).stdout.decode()
        self.contains("Status | Finished | Upload | Settings", text)
        # One row per file, its path, size and link apart.
        self.assertRegex(text, r"\ncover\.jpg +2\.00 kB +Download\n")
        self.assertRegex(text, r"\ndisc 1/01 intro\.flac +2\.00 kB +Download\n")
        self.contains("the whole folder comes as one .tar file", text)


def luminance(colour):
    if len(colour) == 4:
        colour = "#" + "".join(c * 2 for c in colour[1:])
    channels = [int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5)]
    linear = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]


def contrast(a, b):
    light, dark = sorted((luminance(a), luminance(b)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


class Contrast(unittest.TestCase):
    """Text against its background in the shipped style, light and dark: at
    least 4.5:1 (WCAG AA for normal text)."""

    def schemes(self):
        style = read("style.inc")
        light = dict(re.findall(r"--([a-z]+):(#[0-9a-f]{3,6})\b", style.split("@media")[0]))
        dark = dict(light, **dict(re.findall(r"--([a-z]+):(#[0-9a-f]{3,6})\b",
                                             re.search(r"prefers-color-scheme:dark\)\{(.*?)\}\}", style).group(1))))
        return {"light": light, "dark": dark}

    def header_in_force(self):
        """The colour of the limits in force in a page's header, and the header's background."""
        style = read("style.inc")
        text = re.search(r"\.top \.inforce\{[^}]*color:(#[0-9a-f]{3,6})", style).group(1)
        background = re.search(r"\.top\{[^}]*background:(#[0-9a-f]{3,6})", style).group(1)
        return text, background

    def test_pages_of_their_own_take_only_the_shared_style(self):
        # The pairs below are then the colours these pages show.
        for name in ("done.tmpl", "confirm.tmpl", "limits.tmpl"):
            with self.subTest(template=name):
                page = read(name)
                self.assertEqual(re.findall(r"<style>(.*?)</style>", page, re.S), ['<!--#include file="tmpl/style.inc"-->'])
                self.assertNotRegex(page, r"\sstyle=")

    def test_every_pair_reaches_4_5(self):
        white = "#ffffff"
        for scheme, v in self.schemes().items():
            pairs = [("ink on page", v["ink"], v["bg"]), ("ink on card", v["ink"], v["card"]),
                     ("muted on card", v["mute"], v["card"]), ("muted on page", v["mute"], v["bg"]),
                     ("link on card", v["link"], v["card"]), ("link on page", v["link"], v["bg"]),
                     ("error text on card", v["badink"], v["card"]),
                     ("navigation", "#e2e8f0", "#1e293b"), ("navigation, here", white, "#334155"),
                     ("good notice", "#14532d", "#dcfce7"), ("bad notice", "#7f1d1d", "#fee2e2")]
            pairs += [(f"badge on {name}", white, v[name]) for name in ("accent", "ok", "warn", "idle", "check", "bad")]
            pairs.append(("limits in force in a page's header", *self.header_in_force()))
            for name, fg, bg in pairs:
                with self.subTest(scheme=scheme, pair=name):
                    self.assertGreaterEqual(contrast(fg, bg), 4.5, f"{fg} on {bg}")


if __name__ == "__main__":
    unittest.main()

"""Status page: the page around the torrents, template choice, the values
of an entry, reading the status stream, the list of finished downloads."""
import calendar
import os
import unittest

from harness import (CLOSE, COMPLETED, COMPLETED_LINE, HEADER, PAGE_END, PAGE_TMPL, VALUES_TMPL, Case, E2ETest,
                     answer, entry, get, listing_line, parse_entries, put_file, status_page)

STATUS = dict(request=get("action=status"), sent=[b"status"])


def stream(*entries):
    return b"".join(entries)


class WholePage(E2ETest):
    def test_no_torrents(self):
        # The header is copied raw (its placeholder and include stay as they
        # are); the footer is rendered.
        header = b'<html><body>${CGI} <!--#include file="tmpl/inc.tmpl"-->\n<table>\n'
        footer = b'</table>${CGI}|${CGI}|${ID}|<!--#include file="tmpl/inc.tmpl"-->\n'
        tmpl = {"header.tmpl": header, "footer.tmpl": footer, "inc.tmpl": b"INCLUDED"}
        expected = (HEADER + header +
                    b"</table>webpanel.cgi|webpanel.cgi|${ID}|INCLUDED\n" +
                    b'<p class="Text" align="left"> Completed Torrents:<br></body></html>')
        self.run_table([
            Case("daemon closes at once", daemon=CLOSE, tmpl=tmpl, out=expected, **STATUS),
            Case("absent action", get(""), daemon=CLOSE, tmpl=tmpl, out=expected, sent=[b"status"]),
        ])

    def test_missing_header_or_footer(self):
        one = entry(hash=b"\x09")
        tmpl = dict(PAGE_TMPL, **{"status0.tmpl": b"<tr>${ID}</tr>\n"})
        no_header = {k: v for k, v in tmpl.items() if k != "header.tmpl"}
        no_footer = {k: v for k, v in tmpl.items() if k != "footer.tmpl"}
        self.run_table([
            Case("no header", daemon=answer(one), tmpl=no_header, **STATUS,
                 out=HEADER + b"<tr>9</tr>\n" + status_page()[len(HEADER + PAGE_TMPL["header.tmpl"]):]),
            Case("no footer", daemon=answer(one), tmpl=no_footer, **STATUS,
                 out=HEADER + PAGE_TMPL["header.tmpl"] + b"<tr>9</tr>\n" + COMPLETED_LINE + PAGE_END),
            Case("no templates at all", daemon=answer(one), tmpl={}, **STATUS,
                 out=HEADER + b"<tr><td>Unknown status/error 0  tmpl/status0.tmpl</td></tr>" +
                 COMPLETED_LINE + PAGE_END),
        ])


class TemplateChoice(E2ETest):
    TMPL = dict(PAGE_TMPL, **{
        "status0.tmpl": b"S0 ${ID}\n",
        "status4.tmpl": b"S4 ${ID}\n",
        "status8.tmpl": b"",
        "status-1.tmpl": b"S-1 ${ID}\n",
        "error3.tmpl": b"E3 ${ID}\n",
        "error-2.tmpl": b"E-2 ${ID}\n",
    })

    def test_choice(self):
        def fallback(code, path):
            return b"<tr><td>Unknown status/error %d  %s</td></tr>" % (code, path)
        rows = [
            # name, [(status, error)], templates left out, what stands between header and footer
            ("error 3 whatever the status", [(4, 3)], [], b"E3 1\n"),
            ("error 3 with status 0", [(0, 3)], [], b"E3 1\n"),
            ("status 4", [(4, 0)], [], b"S4 1\n"),
            ("status 4 template missing", [(4, 0)], ["status4.tmpl"], fallback(0, b"tmpl/status4.tmpl")),
            ("error template missing", [(4, 7)], [], fallback(7, b"tmpl/error7.tmpl")),
            ("status -1", [(-1, 0)], [], b"S-1 1\n"),
            ("error -2", [(4, -2)], [], b"E-2 1\n"),
            ("empty template renders nothing", [(8, 0)], [], b""),
            ("largest status, missing", [(2147483647, 0)], [],
             fallback(0, b"tmpl/status2147483647.tmpl")),
            ("smallest error, missing", [(0, -2147483648)], [],
             fallback(-2147483648, b"tmpl/error-2147483648.tmpl")),
            ("several entries in order", [(4, 0), (4, 3), (5, 0), (-1, 0)], [],
             b"S4 1\nE3 2\n" + fallback(0, b"tmpl/status5.tmpl") + b"S-1 4\n"),
        ]
        cases = []
        for name, codes, missing, middle in rows:
            data = stream(*(entry(status=s, error=e, hash=bytes([i + 1])) for i, (s, e) in enumerate(codes)))
            tmpl = {k: v for k, v in self.TMPL.items() if k not in missing}
            cases.append(Case(name, daemon=answer(data), tmpl=tmpl, out=status_page(middle), **STATUS))
        self.run_table(cases)


class EntryValues(E2ETest):
    """The 15 placeholder values, read back from a template that shows them all."""

    TMPL = dict(PAGE_TMPL, **{"status0.tmpl": VALUES_TMPL, "error5.tmpl": VALUES_TMPL})

    FULL = dict(hash=b"\x01\x02\x03\x04", name=b"ubuntu.iso", total_size=734003200, progress=0.25,
                rate_dl=100.0, rate_ul=12.5, peers=9, peers_ul=3, peers_dl=4, downloaded=3000000,
                uploaded=1500000)
    FULL_VALUES = {"CGI": b"webpanel.cgi", "ID": b"67305985", "NAME": b"ubuntu.iso", "SIZE": b"700.00 MB",
                   "DL": b"2.86 MB", "UL": b"1.43 MB", "PROGRESS": b"25.00", "RATEDL": b"100.00",
                   "RATEUL": b"12.50", "PEERS": b"9", "PEERSUL": b"3", "PEERSDL": b"4", "RATIO": b"0.50",
                   "ETA": b"1 h 29 m", "ERROR": b""}

    def values(self, fields):
        """Runs the status page for one entry and answers its values."""
        result = self.run_case(Case("", daemon=answer(entry(**fields)), tmpl=self.TMPL, **STATUS))
        body = result.stdout[len(HEADER + PAGE_TMPL["header.tmpl"]):]
        entries = parse_entries(body)
        self.assertEqual(len(entries), 1, result.stdout[:500])
        return entries[0]

    def test_all_values_of_one_entry(self):
        self.assertEqual(self.values(self.FULL), self.FULL_VALUES)

    def test_value_table(self):
        def name_without_zero(stat, info):
            info[1085:2109] = b"x" * 1024

        def error_without_zero(stat, info):
            stat[8:136] = b"y" * 128

        def mips_nan(stat, info):
            # The not-a-number a MIPS daemon computes (legacy encoding, quiet
            # there, signalling on x86) in progress and both rates.
            stat[144:156] = b"\xff\xff\xbf\x7f" * 3

        rows = [
            # name, entry fields, expected values (bytes, or a test of the bytes)
            ("progress 0.5", dict(progress=0.5), {"PROGRESS": b"50.00"}),
            ("progress 1.0", dict(progress=1.0), {"PROGRESS": b"100.00"}),
            ("rate 0 gives n/a", dict(total_size=734003200, progress=0.5), {"ETA": b"n/a"}),
            ("rate 0 gives n/a also when done", dict(total_size=734003200, progress=1.0), {"ETA": b"n/a"}),
            ("done with a rate gives 0 s", dict(total_size=734003200, progress=1.0, rate_dl=5.0),
             {"ETA": b"0 s"}),
            ("5376 seconds", dict(total_size=734003200, progress=0.25, rate_dl=100.0),
             {"ETA": b"1 h 29 m", "SIZE": b"700.00 MB", "RATEDL": b"100.00"}),
            ("50 seconds", dict(total_size=100 * 1024, rate_dl=2.0), {"ETA": b"50 s"}),
            ("200 seconds", dict(total_size=100 * 1024, rate_dl=0.5), {"ETA": b"3 m 20 s"}),
            ("infinite rate", dict(total_size=100 * 1024, rate_dl=float("inf")), {"ETA": b"0 s"}),
            ("NaN rate", dict(total_size=100 * 1024, rate_dl=float("nan")), {"ETA": b"n/a"}),
            ("NaN bytes from a MIPS daemon", dict(total_size=100 * 1024, edit=mips_nan),
             {"PROGRESS": b"nan", "RATEDL": b"nan", "RATEUL": b"nan", "ETA": b"n/a"}),
            ("size 2^41: negative kibibytes", dict(total_size=1 << 41, rate_dl=1.0),
             {"ETA": b"n/a", "SIZE": b"2048.00 GB"}),
            ("size 2^42: kibibytes cut to 0", dict(total_size=1 << 42, rate_dl=1.0),
             {"ETA": b"0 s", "SIZE": b"4398046511104 Byte"}),
            ("ratio 1500000/3000000", dict(uploaded=1500000, downloaded=3000000), {"RATIO": b"0.50"}),
            ("ratio 1999/2000 by whole thousands", dict(uploaded=1999, downloaded=2000), {"RATIO": b"0.50"}),
            ("ratio 2500000/1000000", dict(uploaded=2500000, downloaded=1000000), {"RATIO": b"2.50"}),
            ("ratio 2500/1000 by whole thousands", dict(uploaded=2500, downloaded=1000), {"RATIO": b"2.00"}),
            ("ratio inf", dict(uploaded=5000, downloaded=999), {"RATIO": b"inf"}),
            ("ratio nan", dict(uploaded=999, downloaded=999), {"RATIO": b"nan"}),
            ("ratio nothing at all", dict(), {"RATIO": b"nan"}),
            ("ID 01 02 03 04", dict(hash=b"\x01\x02\x03\x04\x05"), {"ID": b"67305985"}),
            ("ID all ones is unsigned", dict(hash=b"\xff\xff\xff\xff"), {"ID": b"4294967295"}),
            ("downloaded bytes 00 00 00 00 01 00 00 00", dict(downloaded=1 << 32, uploaded=0),
             {"DL": b"4.00 GB", "RATIO": b"0.00"}),
            ("uploaded 9 GiB", dict(uploaded=9 << 30), {"UL": b"9.00 GB"}),
            ("uploaded 4 TiB + 5 GiB: kibibytes cut to 32 bits", dict(uploaded=(1 << 42) + (5 << 30)),
             {"UL": b"5.00 GB"}),
            ("sizes in bytes and kB", dict(total_size=2047, downloaded=2048, uploaded=0),
             {"SIZE": b"2047 Byte", "DL": b"2.00 kB", "UL": b"0 Byte"}),
            ("two decimals, half away from zero", dict(total_size=1179648, rate_dl=0.125, rate_ul=-0.125),
             {"SIZE": b"1.13 MB", "RATEDL": b"0.13", "RATEUL": b"-0.13"}),
            ("peers are signed", dict(peers=-1, peers_ul=2147483647, peers_dl=-2147483648),
             {"PEERS": b"-1", "PEERSUL": b"2147483647", "PEERSDL": b"-2147483648"}),
            ("name escaped", dict(name=b"<script>alert('x')</script> & \"q\""),
             {"NAME": b"&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;"}),
            ("placeholder text in a name is not expanded", dict(name=b"${CGI} ${ID}"),
             {"NAME": b"${CGI} ${ID}", "CGI": b"webpanel.cgi"}),
            ("longest name", dict(name=b"n" * 1023), {"NAME": b"n" * 1023}),
            ("longest name, all escaped", dict(name=b"&" * 1023), {"NAME": b"&amp;" * 1023}),
            ("UTF-8 name unchanged", dict(name="Über – 日本.iso".encode()), {"NAME": "Über – 日本.iso".encode()}),
            ("name without its zero byte", dict(edit=name_without_zero),
             {"NAME": lambda v: v in (b"x" * 1023, b"x" * 1024)}),
            ("error text escaped", dict(error=5, error_string=b"Tracker <down> & \"out\""),
             {"ERROR": b"Tracker &lt;down&gt; &amp; &quot;out&quot;"}),
            ("error text shown with error 0", dict(error_string=b"old text"), {"ERROR": b"old text"}),
            ("error text without its zero byte", dict(error=5, edit=error_without_zero),
             {"ERROR": lambda v: v in (b"y" * 127, b"y" * 128)}),
        ]
        for name, fields, expected in rows:
            with self.subTest(name):
                got = self.values(fields)
                for key, want in expected.items():
                    if callable(want):
                        self.assertTrue(want(got[key]), f"{key}={got[key]!r}")
                    else:
                        self.assertEqual(got[key], want, key)


class StreamReading(E2ETest):
    TMPL = dict(PAGE_TMPL, **{"status0.tmpl": b"[${ID} ${NAME}]"})

    def test_stream_table(self):
        e = [entry(hash=bytes([i + 1]), name=b"torrent-%d" % i, total_size=4096) for i in range(6)]
        late = entry(hash=b"\x01\x02\x03\x04", name=b"abcdef")

        def shown(*pairs):
            return status_page(b"".join(b"[%d %s]" % p for p in pairs))

        rows = [
            # name, stream, chunk sizes (last repeats), pause between chunks, expected page
            ("nothing", b"", None, 0, shown()),
            ("247 bytes", e[0][:247], None, 0, shown()),
            ("status record alone", e[0][:248], None, 0, shown((0, b""))),
            ("info cut inside the name", late[:248 + 1085 + 3], None, 0, shown((67305985, b"abc"))),
            ("4456 + 100 bytes", e[0] + e[1][:100], None, 0, shown((1, b"torrent-0"))),
            ("six entries in order", stream(*e), None, 0, shown(*((i + 1, b"torrent-%d" % i) for i in range(6)))),
            ("one byte at a time", e[0] + e[1], [1], 0.00005, shown((1, b"torrent-0"), (2, b"torrent-1"))),
            ("odd pieces", stream(*e[:3]), [7, 241, 4000, 1, 3, 4447], 0.001,
             shown((1, b"torrent-0"), (2, b"torrent-1"), (3, b"torrent-2"))),
        ]
        self.run_table([Case(name, daemon=answer(data, chunks=chunks, delay=delay), tmpl=self.TMPL, out=out,
                             **STATUS)
                        for name, data, chunks, delay, out in rows])


def utc(*when):
    return calendar.timegm(when + (0,) * (6 - len(when)))


MARCH_5 = utc(2008, 3, 5, 9, 7, 59)


class FinishedDownloads(E2ETest):
    def case(self, name, files, listing, tz="UTC", setup=None):
        return Case(name, get("action=status", tz=tz), daemon=CLOSE, sent=[b"status"], tmpl=PAGE_TMPL,
                    files={COMPLETED + n: (b"data", t) for n, t in files.items()}, setup=setup,
                    out=status_page(listing=listing))

    def test_listing_table(self):
        def sub_folder():
            os.mkdir(COMPLETED + "sub")
            put_file(COMPLETED + "sub/inner.iso")

        def links():
            target = put_file(ROOT_FILE, b"x", MARCH_5)
            os.symlink(target, COMPLETED + "link.iso")
            os.symlink(os.path.dirname(target), COMPLETED + "dirlink")

        def no_folder():
            os.rmdir(COMPLETED)

        def big_file():
            # 5 GiB, sparse: its size does not fit a 32-bit off_t
            path = put_file(COMPLETED + "big.iso")
            os.truncate(path, 5 << 30)
            os.utime(path, (MARCH_5, MARCH_5))

        self.run_table([
            self.case("blank in the name", {"a b.iso": MARCH_5},
                      b'a b.iso (5.3.2008 09:07)<a href="webpanel.cgi?action=statusdel&filename=' +
                      COMPLETED.encode() + b'a%20b.iso"> [DEL]</a><br>'),
            self.case("east of UTC", {"a.iso": MARCH_5}, listing_line("a.iso", "5.3.2008 19:07"), tz="UTC-10"),
            self.case("west of UTC, day before", {"a.iso": MARCH_5}, listing_line("a.iso", "4.3.2008 23:07"),
                      tz="UTC+10"),
            self.case("summer time", {"a.iso": utc(2008, 7, 15, 22, 30)}, listing_line("a.iso", "16.7.2008 00:30"),
                      tz="CET-1CEST,M3.5.0,M10.5.0/3"),
            self.case("two-digit day and month", {"a.iso": utc(2008, 12, 25, 0, 5)},
                      listing_line("a.iso", "25.12.2008 00:05")),
            self.case("after 2038", {"a.iso": utc(2040, 1, 2, 3, 4)}, listing_line("a.iso", "2.1.2040 03:04")),
            self.case("5 GiB download", {}, listing_line("big.iso", "5.3.2008 09:07"), setup=big_file),
            self.case("ampersand", {"x&y.iso": MARCH_5}, listing_line("x&y.iso", "5.3.2008 09:07")),
            self.case("markup and quotes", {"<b>'q\".iso": MARCH_5},
                      b"&lt;b&gt;&#39;q&quot;.iso (5.3.2008 09:07)<a href=\"webpanel.cgi?action=statusdel&filename=" +
                      COMPLETED.encode() + b'%3cb%3e%27q%22.iso"> [DEL]</a><br>'),
            self.case("kept characters", {"A-z_0.9@x:y\\z.iso": MARCH_5},
                      listing_line("A-z_0.9@x:y\\z.iso", "5.3.2008 09:07")),
            self.case("UTF-8 name", {"Über.iso": MARCH_5}, listing_line("Über.iso", "5.3.2008 09:07")),
            self.case("hidden file", {".hidden": MARCH_5}, listing_line(".hidden", "5.3.2008 09:07")),
            self.case("sub folder not listed", {"f.iso": MARCH_5}, listing_line("f.iso", "5.3.2008 09:07"),
                      setup=sub_folder),
            self.case("links: to a file listed, to a folder not", {}, listing_line("link.iso", "5.3.2008 09:07"),
                      setup=links),
            self.case("empty folder", {}, b""),
            self.case("folder missing", {}, b"", setup=no_folder),
        ])

    def test_several_files_all_listed(self):
        names = ["one.iso", "two words.mkv", "three&.txt"]

        def check(test, out):
            start = out.index(COMPLETED_LINE) + len(COMPLETED_LINE)
            test.assertTrue(out.endswith(PAGE_END))
            lines = out[start:-len(PAGE_END)].split(b"<br>")
            test.assertEqual(lines[-1], b"")
            expected = [listing_line(n, "5.3.2008 09:07")[:-len(b"<br>")] for n in names]
            test.assertEqual(sorted(lines[:-1]), sorted(expected))

        self.run_case(Case("three files", get("action=status"), daemon=CLOSE, sent=[b"status"], tmpl=PAGE_TMPL,
                           files={COMPLETED + n: (b"", MARCH_5) for n in names}, out=check))


ROOT_FILE = COMPLETED + "../outside/target.iso"

if __name__ == "__main__":
    unittest.main()

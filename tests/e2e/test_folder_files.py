"""Single files of a finished folder: the folder view lists each file by its
path inside the folder with its own link, and "download" with "file" sends
that one file, byte for byte; paths that climb out, links planted inside
the folder and anything but a regular file are refused."""
import os
import unittest

from harness import COMPLETED, FRAMING, ROOT, Case, E2ETest, contains, get, lacks, url_encode

FOLDER = COMPLETED + "Album"
CONTENT = bytes(range(256)) * 3 + b"end"
FILES = {FOLDER + "/cover.jpg": b"jpeg", FOLDER + "/disc 1/01 intro & outro.flac": CONTENT,
         FOLDER + "/disc 1/deep/x.txt": b"x", ROOT + "/secret.txt": b"secret", ROOT + "/secretdir/s.txt": b"s",
         COMPLETED + "single.iso": b"iso"}
NOT_FOUND = b"Status: 404 Not Found\n"
TMPL = {"folder.tmpl": b"<${NAME}|${FILENAME}|${MEMBERS}>"}


def member(path, folder=FOLDER, **kw):
    return get("action=download&filename=" + url_encode(folder).decode() + "&file=" + path, **kw)


def plant_links():
    os.symlink(ROOT + "/secret.txt", FOLDER + "/leak.txt")
    os.symlink(ROOT + "/secretdir", FOLDER + "/disc 1/leakdir")
    os.symlink("../cover.jpg", FOLDER + "/disc 1/rel.jpg")
    os.mkfifo(FOLDER + "/pipe")


def body_is(data, name):
    def check(test, out):
        head, _, body = out.partition(b"\n\n")
        test.assertEqual(body, data)
        test.assertIn(b"Content-Length: %d\n" % len(data), head)
        test.assertIn(b"filename*=UTF-8''" + name, head)
        test.assertIn(FRAMING.rstrip(b"\n"), head)
    return check


def starts_not_found(test, out):
    test.assertTrue(out.startswith(NOT_FOUND), out[:200])


class FolderFiles(E2ETest):
    def test_each_file_listed_with_its_own_link(self):
        self.run_table([
            Case("listed by path, links not", get("action=folder&filename=" + url_encode(FOLDER).decode()),
                 tmpl=TMPL, files=FILES, setup=plant_links,
                 out=contains(b"<Album|" + url_encode(FOLDER) + b"|",
                              b'<td class="name path" data-label="file">cover.jpg</td>',
                              b">disc 1/01 intro &amp; outro.flac</td><td class=\"num\" data-label=\"Size\">771 B",
                              b"?action=download&amp;filename=" + url_encode(FOLDER) +
                              b"&amp;file=disc%201/01%20intro%20%26%20outro.flac\"",
                              b">disc 1/deep/x.txt</td>")),
            Case("links are not listed", get("action=folder&filename=" + url_encode(FOLDER).decode()),
                 tmpl=TMPL, files=FILES, setup=plant_links, out=lacks(b"leak", b"rel.jpg", b"pipe")),
            Case("not a folder of the completed folder", get("action=folder&filename=" + ROOT + "/secretdir"),
                 tmpl=TMPL, files=FILES, out=starts_not_found),
            Case("a link to a folder outside", get("action=folder&filename=" + url_encode(COMPLETED + "out").decode()),
                 tmpl=TMPL, files=FILES, setup=lambda: os.symlink(ROOT + "/secretdir", COMPLETED + "out"),
                 out=starts_not_found),
        ])

    def test_one_file_byte_for_byte(self):
        self.run_table([
            Case("nested file", member("disc%201/01%20intro%20%26%20outro.flac"), files=FILES,
                 out=body_is(CONTENT, b"01%20intro%20&%20outro.flac")),
            Case("top-level file", member("cover.jpg"), files=FILES, out=body_is(b"jpeg", b"cover.jpg")),
        ])

    def test_refused(self):
        refused = [
            ("climbs out", "../../secret.txt"),
            ("climbs out, encoded", "%2e%2e/%2e%2e/secret.txt"),
            ("climbs out inside", "disc%201/../cover.jpg"),
            ("absolute", "%2Fetc%2Fpasswd"),
            ("absolute into the folder", url_encode(FOLDER + "/cover.jpg").decode()),
            ("empty component", "disc%201//deep/x.txt"),
            ("dot component", "./cover.jpg"),
            ("trailing slash", "disc%201/"),
            ("a folder", "disc%201"),
            ("link to a file outside", "leak.txt"),
            ("link to a folder outside", "disc%201/leakdir/s.txt"),
            ("link inside the folder", "disc%201/rel.jpg"),
            ("FIFO: no wait", "pipe"),
            ("line feed", "cover.jpg%0a"),
            ("missing", "nothing.bin"),
        ]
        cases = [Case(name, member(path), files=FILES, setup=plant_links, out=starts_not_found)
                 for name, path in refused]
        cases.append(Case("a file is no folder", member("x", folder=COMPLETED + "single.iso"), files=FILES,
                          out=starts_not_found))
        self.run_table(cases)


if __name__ == "__main__":
    unittest.main()

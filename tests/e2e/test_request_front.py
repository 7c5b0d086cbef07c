"""Request front: choosing the action, the unknown-action text, the redirect
response and the script name."""
import unittest

from harness import (CLOSE, FALLBACK_CGI, HEADER, PAGE_TMPL, Case, E2ETest, answer, get, post, redirect,
                     status_page, unknown)

STATUS = dict(daemon=CLOSE, sent=[b"status"], tmpl=PAGE_TMPL)


class ActionChoice(E2ETest):
    def test_status_page_without_action_or_with_status(self):
        self.run_table([
            Case("empty query", get(""), out=status_page(), **STATUS),
            Case("no QUERY_STRING at all", get(None), out=status_page(), **STATUS),
            Case("action=status", get("action=status"), out=status_page(), **STATUS),
            Case("other parameters only", get("id=3&filename=x"), out=status_page(), **STATUS),
        ])

    def test_unknown_actions(self):
        # No daemon connection for any of them, even with a daemon listening.
        rows = [
            ("empty action", "action=", ""),
            ("upper case", "action=STATUS", "STATUS"),
            ("capitalised command", "action=Stop&id=3", "Stop"),
            ("trailing blank (plus)", "action=status+", "status "),
            ("trailing blank (%20)", "action=stop%20&id=3", "stop "),
            ("leading blank", "action=+init", " init"),
            ("prefix of a word", "action=statu", "statu"),
            ("word plus suffix", "action=statusdelx", "statusdelx"),
            ("plus decodes to blank", "action=a+b", "a b"),
            ("escaped in the page", "action=%3Cscript%3E%26%22%27x", "<script>&\"'x"),
        ]
        self.run_table([Case(name, get(query), daemon=answer(), out=unknown(action), sent=[])
                        for name, query, action in rows])

    def test_unknown_action_text_is_exact(self):
        self.run_case(Case("escaping", get("action=%3Cb%3E%26%22%27"), daemon=answer(), sent=[],
                           out=HEADER + b"unknown action '&lt;b&gt;&amp;&quot;&#39;'"))

    def test_lookup_order_cookie_query_body(self):
        self.run_table([
            Case("query beats body", post("action=stop&id=3", query="action=bogus"),
                 daemon=answer(), out=unknown("bogus"), sent=[]),
            Case("query action, body id", post("action=bogus&id=7", query="action=stop"),
                 daemon=answer(), out=redirect(), sent=[b"stop 7"]),
            Case("query id beats body id", post("id=8", query="action=stop&id=4"),
                 daemon=answer(), out=redirect(), sent=[b"stop 4"]),
            Case("cookie beats query", get("action=status", cookie="action=fromcookie"),
                 daemon=answer(), out=unknown("fromcookie"), sent=[]),
            Case("cookie id beats query id", get("action=stop&id=3", cookie="id=9"),
                 daemon=answer(), out=redirect(), sent=[b"stop 9"]),
            Case("first of repeated names", get("action=stop&id=5&id=6&action=start"),
                 daemon=answer(), out=redirect(), sent=[b"stop 5"]),
        ])


class RedirectAndScriptName(E2ETest):
    def test_redirect_is_byte_exact(self):
        self.run_case(Case(
            "stop", get("action=stop&id=3"), daemon=answer(), sent=[b"stop 3"],
            out=b"Location: webpanel.cgi\nX-Frame-Options: DENY\nContent-Security-Policy: frame-ancestors 'none'\n"
                b"Content-Type: text/html\n\n"
                b'<html><head><meta http-equiv="refresh" content="0; URL=webpanel.cgi"></head></html>'))

    def test_script_name_is_last_component(self):
        rows = [
            ("plain", "/cgi-bin/webpanel.cgi", "webpanel.cgi"),
            ("directories", "/cgi-bin/a/b/panel.cgi", "panel.cgi"),
            ("no directory", "panel.cgi", "panel.cgi"),
            ("backslash", "/cgi-bin/win\\panel.cgi", "panel.cgi"),
            ("surrounding blanks", "/cgi-bin/ panel.cgi ", "panel.cgi"),
            ("unset", None, FALLBACK_CGI),
        ]
        cases = []
        for name, script, cgi in rows:
            cases.append(Case("redirect, " + name, get("action=stop&id=1", script_name=script),
                              daemon=answer(), sent=[b"stop 1"], out=redirect(cgi)))
            cases.append(Case("status links, " + name, get("", script_name=script),
                              out=status_page(cgi=cgi), **STATUS))
        self.run_table(cases)


if __name__ == "__main__":
    unittest.main()

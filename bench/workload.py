"""The status page's pinned workload, for every benchmark of the page.

status_stream(N): the daemon's "status" stream for N torrents of a fixed,
realistic mix, as ../shared/bench/status_workload.py (beside the checkout;
FENLOW_STATUS_WORKLOAD names another copy) writes it.
summary_reply(): what fenlowd answers to "summary" with its settings as a
new install has them, whatever torrents it holds (read from a real fenlowd:
no notice is pending, no URL for new torrents is set).
"""
import importlib.util
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKLOAD = os.environ.get("FENLOW_STATUS_WORKLOAD",
                          os.path.join(ROOT, "..", "shared", "bench", "status_workload.py"))

_module = None


def _workload():
    global _module
    if _module is None:
        if not os.path.isfile(WORKLOAD):
            raise SystemExit("the pinned workload %s is missing (set FENLOW_STATUS_WORKLOAD)" % WORKLOAD)
        spec = importlib.util.spec_from_file_location("status_workload", WORKLOAD)
        _module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(_module)
    return _module


def status_stream(count):
    return _workload().stream(count)


def summary_reply():
    return b"uploadlimit\t0\ndownloadlimit\t0\ntorrentactive\t3\nnewtorrenturl\t\n"

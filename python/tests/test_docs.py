"""The examples of docs/python.md, run as written against rc522d on the emulator.

An example is a ```python block with an HTML comment above it that sets the
emulated desk (``<!-- emulator: reader NAME; STATEMENT; ...; duration MS -->``,
statements in rc522-sim's scenario language; ``allow_write`` turns on
[api] allow_write) and a ```text block after it with what it prints.  An
example that runs on (an event loop) is ended once the service's run is over.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from .harness import Service, need_programs

HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.join(HERE, "..", "..", "docs", "python.md")
EXAMPLE = re.compile(r"<!-- emulator: (.*?) -->\n```python\n(.*?)```\n\n```text\n(.*?)```", re.S)


def examples():
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    for m in EXAMPLE.finditer(text):
        line = text[: m.start()].count("\n") + 2
        yield line, [s.strip() for s in m.group(1).split(";")], m.group(2), m.group(3)


class DocsExamples(unittest.TestCase):
    def test_every_python_block_is_an_example(self):
        with open(DOC, encoding="utf-8") as f:
            blocks = f.read().count("```python")
        self.assertGreaterEqual(blocks, 2)
        self.assertEqual(len(list(examples())), blocks, "a ```python block without its emulator comment or output")

    def test_examples(self):
        sim, daemon = need_programs(self)
        for line, settings, code, expected in examples():
            with self.subTest(line=line):
                reader, duration, api, statements = "door", 3000, "", []
                for s in settings:
                    if s.startswith("reader "):
                        reader = s.split()[1]
                    elif s.startswith("duration "):
                        duration = int(s.split()[1])
                    elif s == "allow_write":
                        api += "allow_write = true\n"
                    else:
                        statements.append(s)
                with Service(sim, daemon, statements, duration, api, reader=reader) as svc, \
                        tempfile.NamedTemporaryFile("w", suffix=".py") as script:
                    script.write(code)
                    script.flush()
                    env = dict(os.environ, RC522D_SOCKET=svc.socket,
                               PYTHONPATH=os.path.join(HERE, ".."), PYTHONDONTWRITEBYTECODE="1")
                    example = subprocess.Popen([sys.executable, script.name], stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE, text=True, env=env)
                    svc.wait()
                    try:
                        out, err = example.communicate(timeout=2)
                    except subprocess.TimeoutExpired:
                        example.terminate()  # it waits for the next event: the service's run is over
                        out, err = example.communicate()
                    self.assertEqual(out, expected, f"docs/python.md:{line}: {err}")


if __name__ == "__main__":
    unittest.main()

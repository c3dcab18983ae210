"""The check for texts of another operating system, on small planted sources: what it must find and what it must
leave alone (comments, identifiers, keys and codes)."""
import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-platform-texts")
loader = importlib.machinery.SourceFileLoader("check_platform_texts", SCRIPT)
spec = importlib.util.spec_from_loader("check_platform_texts", loader)
check_platform_texts = importlib.util.module_from_spec(spec)
loader.exec_module(check_platform_texts)


def faults_in(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return check_platform_texts.check(root)


class PlatformTexts(unittest.TestCase):
    def test_texts_and_addresses_of_another_system_are_found(self):
        cases = [
            ('label("macOS grants access.");', "names macOS"),
            ('tip = "Enable it in System "\n      "Settings, then restart.";', "System Settings"),
            ('const char* pane = "x-apple.systempreferences:com.apple.preference.security";', "macOS address"),
            ('refuse("Check Privacy & Security.");', "Privacy & Security"),
            ('fail("5 GB free on this Mac.");', "names a Mac"),
            ('name = "Input Monitoring";', "Input Monitoring"),
            ('{"controlOptionM", "Control + Option + M"},', "Mac keyboard's keys"),
            ('tip("Screenshot · Control Option S");', "Mac keyboard's keys"),
            ('c.text = "\u2303\u2325R";', "key symbol"),
            ('c.text = "\U0001F310\ufe0e \u2423";', "globe key"),
            ('info("Check that the development volume is connected.");', "Mac volume"),
        ]
        for source, why in cases:
            with self.subTest(source=source):
                faults = faults_in({"CorvaneRecorder/ui/A.cpp": source + "\n"})
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(why, faults[0])
        readme = faults_in({"README.md": "Open System Settings first.\n"})
        self.assertEqual(len(readme), 1)
        self.assertIn("README.md:1", readme[0])

    def test_comments_identifiers_keys_and_other_folders_are_left_alone(self):
        source = ("// On macOS this opened System Settings; here the desktop's own settings open.\n"
                  "/* x-apple.systempreferences: is not handled here */\n"
                  'reply({{"inputMonitoringGranted", granted}, {"code", "microphone-denied"}});\n'
                  "if (c == '\"') quoted = !quoted; const char* s = \"the sound server\";\n"
                  'const char* url = "https://example.org/Mac";  // a path, not a sentence\n'
                  '{"controlOptionM", "Ctrl + Alt + M"}, {"controlOptionR", "Ctrl+Alt+R"};\n'
                  'tip("Screenshot · Ctrl + Alt + S"); info("Check the storage folder ~/Corvane.");\n')
        self.assertEqual(faults_in({"CorvaneRecorder/ui/A.cpp": source,
                                    "Sonavex/tts/B.cpp": 'fail("requires macOS 15+");\n'}), [])


if __name__ == "__main__":
    unittest.main()

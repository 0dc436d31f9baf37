"""askwell against the real gradewell under option 3: the virtual machine
request reaches the operator and the refusal comes back to the student; a
registration gets the option 3 refusal at once."""

import unittest

from fake_station import LiveClient
from harness import APPROVAL_END, FakeDns, Station


def cp(text):
    return text.encode("cp949")


MENU = cp("기능(1~3) : (1)도메인등록 (2)웹서버테스트 (3) VirtualBox테스트 (9)종료 ==>> ? ")
PROMPT_1 = cp(" (입력) (ex)'myweb 192.168.0.10' ? ")
PROMPT_3 = cp(" (VM정보) \"<본인한글이름> <호스트IP주소> <ID> <PW>\" \n"
              "   (ex)'홍길동 192.168.0.20 student pass1234' \n  ? ")
START_2 = cp("웹서버 동작상태 원격테스트 (시작).... ")
START_3 = cp("Virtual Machine 설치상태 원격테스트 (시작).... ")
VM_REFUSED = b"\n error:Virtual Machine data is bad. try another value.\n"
MODE_3_ONLY = b"error: <mode 3> ONLY permitted for now. try again."


class AgainstStation(unittest.TestCase):
    def test_option_3_dialogue(self):
        station = Station(self, option=3)
        client = LiveClient(self, station.port)
        client.wait_output(MENU)

        client.send(b"3\n" + cp("홍길동 10.0.0.7 kim pw1") + b"\n")
        client.wait_output(PROMPT_3 + START_3)
        shown = station.expect(APPROVAL_END)
        self.assertIn(b"registering Virtual Machine=[", shown)
        self.assertNotIn(b"pw1", shown)
        station.send_line("1")
        client.wait_output(START_3 + VM_REFUSED + b"\n" + MENU)

        client.send(b"1\nweb1 10.0.0.7\n")
        client.wait_output(PROMPT_1 + MODE_3_ONLY + b"\n" + MENU)

        client.close_input()
        self.assertEqual(client.wait_exit(), 0)
        self.assertTrue(station.running(), station.describe())

    def test_registration_unlocks_the_web_check(self):
        dns = FakeDns(self, replies=[b"0 ok\0"])
        station = Station(self, option=1, dns=dns)
        client = LiveClient(self, station.port, name="kim")
        client.wait_output(MENU)
        client.send(b"1\nweb1 10.0.0.7\n")
        client.wait_output(PROMPT_1)
        station.expect(APPROVAL_END)
        station.send_line("0")
        self.assertEqual(dns.wait_chunks(1), [b"web1 10.0.0.7\0"])
        client.wait_output(MENU)
        self.assertIn(PROMPT_1 + b"ok", client.output())
        # The "ok" reply lets the web check go out: its start message shows
        # and the client waits for the station's verdict.
        client.send(b"2\n")
        client.wait_output(MENU + START_2)


if __name__ == "__main__":
    unittest.main()

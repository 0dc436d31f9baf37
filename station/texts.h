// The station's Korean texts as their code page 949 bytes, which is how they
// are stored, printed and sent. Each carries its readable form beside it.
#pragma once

// 쓰레드 생성 오류
constexpr char TEXT_THREAD_ERROR[] = "\xbe\xb2\xb7\xb9\xb5\xe5 \xbb\xfd\xbc\xba \xbf\xc0\xb7\xf9";
// (도메인등록)  --> %.*s %s %s.%s %s\n  (the command token is not zero-terminated)
constexpr char TEXT_REGISTRATION_ECHO[] = "(\xb5\xb5\xb8\xde\xc0\xce\xb5\xee\xb7\xcf)  --> %.*s %s %s.%s %s\n";
//  ID(%d): 이름:%s, 서버IP:%s --> (IP주소-테스팅시작) 
constexpr char TEXT_WEB_FIRST_LINE[] = " ID(%d): \xc0\xcc\xb8\xa7:%s, \xbc\xad\xb9\xf6IP:%s --> (IP\xc1\xd6\xbc\xd2-\xc5\xd7\xbd\xba\xc6\xc3\xbd\xc3\xc0\xdb) ";
//  ID(%d): 이름:%s, 서버도메인:%s.%s --> (도메인주소-테스팅시작) 
constexpr char TEXT_WEB_SECOND_LINE[] = " ID(%d): \xc0\xcc\xb8\xa7:%s, \xbc\xad\xb9\xf6\xb5\xb5\xb8\xde\xc0\xce:%s.%s --> (\xb5\xb5\xb8\xde\xc0\xce\xc1\xd6\xbc\xd2-\xc5\xd7\xbd\xba\xc6\xc3\xbd\xc3\xc0\xdb) ";
// 결과: (1)DNS&IP통과, (2)IP통과, (3)DNS통과, (4)실패 ? 
constexpr char TEXT_WEB_VERDICT_PROMPT[] = "\xb0\xe1\xb0\xfa: (1)DNS&IP\xc5\xeb\xb0\xfa, (2)IP\xc5\xeb\xb0\xfa, (3)DNS\xc5\xeb\xb0\xfa, (4)\xbd\xc7\xc6\xd0 ? ";
// IP테스트, DNS테스트 모두 통과
constexpr char TEXT_WEB_VERDICT_1[] = "IP\xc5\xd7\xbd\xba\xc6\xae, DNS\xc5\xd7\xbd\xba\xc6\xae \xb8\xf0\xb5\xce \xc5\xeb\xb0\xfa";
// IP테스트 only 통과
constexpr char TEXT_WEB_VERDICT_2[] = "IP\xc5\xd7\xbd\xba\xc6\xae only \xc5\xeb\xb0\xfa";
// DNS테스트 only 통과
constexpr char TEXT_WEB_VERDICT_3[] = "DNS\xc5\xd7\xbd\xba\xc6\xae only \xc5\xeb\xb0\xfa";
// IP테스트/DNS테스트 오류
constexpr char TEXT_WEB_VERDICT_4[] = "IP\xc5\xd7\xbd\xba\xc6\xae/DNS\xc5\xd7\xbd\xba\xc6\xae \xbf\xc0\xb7\xf9";
// 에러. 재시도할 것!!!
constexpr char TEXT_WEB_FALLBACK[] = "\xbf\xa1\xb7\xaf. \xc0\xe7\xbd\xc3\xb5\xb5\xc7\xd2 \xb0\xcd!!!";
// (가상머신등록) --> 이름=%s, IP=%s, ID=%s, PW=%s\n
constexpr char TEXT_VM_ECHO[] = "(\xb0\xa1\xbb\xf3\xb8\xd3\xbd\xc5\xb5\xee\xb7\xcf) --> \xc0\xcc\xb8\xa7=%s, IP=%s, ID=%s, PW=%s\n";
//   %s--> (VM Web Server 테스팅시작) 
constexpr char TEXT_VM_WEB_LINE[] = "  %s--> (VM Web Server \xc5\xd7\xbd\xba\xc6\xc3\xbd\xc3\xc0\xdb) ";
//   %s--> (VM SSH 접속 테스팅시작) 
constexpr char TEXT_VM_SSH_LINE[] = "  %s--> (VM SSH \xc1\xa2\xbc\xd3 \xc5\xd7\xbd\xba\xc6\xc3\xbd\xc3\xc0\xdb) ";
// 결과: (1)Web&SSH통과, (2)Web-only통과, (3)SSH-only통과, (4)실패 ? 
constexpr char TEXT_VM_VERDICT_PROMPT[] = "\xb0\xe1\xb0\xfa: (1)Web&SSH\xc5\xeb\xb0\xfa, (2)Web-only\xc5\xeb\xb0\xfa, (3)SSH-only\xc5\xeb\xb0\xfa, (4)\xbd\xc7\xc6\xd0 ? ";
//  Web Server 테스트, SSH테스트 모두 통과
constexpr char TEXT_VM_VERDICT_1[] = " Web Server \xc5\xd7\xbd\xba\xc6\xae, SSH\xc5\xd7\xbd\xba\xc6\xae \xb8\xf0\xb5\xce \xc5\xeb\xb0\xfa";
//  Web Server 테스트 only 통과
constexpr char TEXT_VM_VERDICT_2[] = " Web Server \xc5\xd7\xbd\xba\xc6\xae only \xc5\xeb\xb0\xfa";
//  SSH테스트 only 통과
constexpr char TEXT_VM_VERDICT_3[] = " SSH\xc5\xd7\xbd\xba\xc6\xae only \xc5\xeb\xb0\xfa";
//  Web Server 테스트 / SSH테스트 전체오류
constexpr char TEXT_VM_VERDICT_4[] = " Web Server \xc5\xd7\xbd\xba\xc6\xae / SSH\xc5\xd7\xbd\xba\xc6\xae \xc0\xfc\xc3\xbc\xbf\xc0\xb7\xf9";

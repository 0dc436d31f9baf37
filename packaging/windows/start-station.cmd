@echo off
rem gradewell 채점 스테이션을 시작하는 예시입니다.
rem 아래 다섯 값을 실습실에 맞게 고친 뒤 이 파일을 더블클릭합니다.
setlocal

rem PORT    : 학생들의 askwell이 접속하는 TCP 포트
set "PORT=9000"
rem DNSIP   : DNS 등록 서비스(dnsregd)의 IPv4 주소
set "DNSIP=10.0.0.2"
rem DNSPORT : DNS 등록 서비스의 TCP 포트
set "DNSPORT=5300"
rem OPTION  : 1 또는 2 = 도메인 등록, 웹서버 검사, 가상머신 검사
rem           3        = 가상머신 검사만 (DNSIP, DNSPORT는 쓰이지 않음)
set "OPTION=1"
rem EVIDENCE: quick = 검사마다 스테이션이 먼저 확인하고 채점 결과를 제안합니다
rem                   (Enter 하나로 그 결과를 줍니다. README-ko.txt "빠른 채점")
rem           on    = 확인 결과만 보여 줍니다,  off = 확인하지 않습니다
set "EVIDENCE=quick"

rem 설정: 필요한 줄만 앞의 rem을 지우고 값을 고칩니다 (README-ko.txt 참고).
rem set "GRADEWELL_DOMAIN=netlab.example"
rem set "GRADEWELL_BROWSER=C:\Program Files\Google\Chrome\Application\chrome.exe"
rem set "GRADEWELL_SSH_CLIENT=C:\Program Files (x86)\NetSarang\Xshell 5\Xshell.exe"
rem set "GRADEWELL_RECORD=gradewell-record.csv"
rem set "GRADEWELL_ROOM=gradewell-room.json"
rem set "GRADEWELL_DNS_SERVER=10.0.0.53"

rem 채점 기록(gradewell-record.csv)이 이 폴더에 남도록 이 폴더에서 시작합니다.
rem pushd는 네트워크 공유 폴더(\\서버\공유)도 드라이브 문자로 연결해 들어갑니다.
pushd "%~dp0"
set "GRADEWELL_EVIDENCE=%EVIDENCE%"
gradewell.exe %PORT% %DNSIP% %DNSPORT% %OPTION%
set "STATUS=%ERRORLEVEL%"
popd
echo.
echo gradewell이 끝났습니다 (종료 상태 %STATUS%).
pause

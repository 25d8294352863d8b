{ The Pascal unit against the development server: a login, a record, a
  blob, SQL and errors, each call's result checked. The server's address is
  the argument; the account comes from ZURIREZIZ_USER and
  ZURIREZIZ_PASSWORD. }
program zrpascal_test;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

uses
  SysUtils, zurireziz;

var
  failures: Integer = 0;

procedure Check(result, expected: Int32; const what: string);
begin
  if result = expected then
    WriteLn('ok ', what)
  else
  begin
    WriteLn('FAILED ', what, ': ', result, ', not ', expected);
    Inc(failures);
  end;
end;

procedure PutText(var field: array of AnsiChar; const text: AnsiString);
var
  i: Integer;
begin
  for i := 0 to High(field) do
    field[i] := #0;
  for i := 1 to Length(text) do
    if i <= High(field) then
      field[i - 1] := text[i];
end;

type
  TPlanet = packed record
    key: array[0..7] of AnsiChar;
    text: array[0..23] of AnsiChar;
  end;

var
  address, dbName, blob, sql: AnsiString;
  handle, available, blobNumber: Int32;
  size: UInt32;
  version: TVersionRecord;
  login: TUserParams;
  planet: TPlanet;
  planetPointer, block: Pointer;
  text: PAnsiChar;
begin
  address := AnsiString(ParamStr(1));
  handle := -1;
  Check(CreateDbHandler(@handle), ResultOk, 'CreateDbHandler');
  Check(GetVelaVersion(@available, SizeOf(version), @version), ResultOk, 'GetVelaVersion');
  Check(version.major * 1000000 + version.minor * 10000 + version.build * 1000 + version.revision, 6066430,
    'the library''s version 6.6.6.430');
  Check(Connect(handle, PAnsiChar(address)), ResultOk, 'Connect');

  FillChar(login, SizeOf(login), 0);
  login.size := SizeOf(login);
  login.version := 4;
  PutText(login.login1, AnsiString(GetEnvironmentVariable('ZURIREZIZ_USER')));
  PutText(login.login2, 'zrpascal_test');
  PutText(login.login3, AnsiString(GetEnvironmentVariable('ZURIREZIZ_PASSWORD')));
  Check(InitUserEx(handle, @login), ResultOk, 'InitUserEx');
  FillChar(login, SizeOf(login), 0);

  { A record: stored, refused a second time, found again. }
  dbName := AnsiString(Format('pascal_%x_%x', [GetTickCount64, Random(1000000)]));
  Check(OpenDbExA(handle, 1, PAnsiChar(dbName), 1), ResultOk, 'OpenDbExA');
  FillChar(planet, SizeOf(planet), 0);
  PutText(planet.key, 'earth');
  PutText(planet.text, 'the third planet');
  planetPointer := @planet;
  Check(NewRec(handle, 1, 0, SizeOf(planet), @planetPointer), ResultOk, 'NewRec');
  Check(NewRec(handle, 1, 0, SizeOf(planet), @planetPointer), ServerExists, 'NewRec of the same key');
  PutText(planet.text, '');
  Check(FindRec(handle, 1, 0, SizeOf(planet), @planetPointer), ResultOk, 'FindRec');
  Check(Ord(StrComp(PAnsiChar(@planet.text[0]), 'the third planet') = 0), 1, 'the record found');

  { A blob: stored and read back into a block of the library's. }
  blob := 'a blob from Pascal';
  Check(NewBlob(handle, @blobNumber, Length(blob), PAnsiChar(blob)), ResultOk, 'NewBlob');
  block := nil;
  Check(FindBlob(handle, blobNumber, @size, @block), ResultOk, 'FindBlob');
  Check(Ord((size = UInt32(Length(blob))) and CompareMem(block, PAnsiChar(blob), size)), 1, 'the blob read back');
  Check(FreePtr(block), ResultOk, 'FreePtr');

  { SQL, and the text of its result. }
  sql := 'SELECT 6 * 7';
  Check(SqlOperation(handle, PAnsiChar(sql), 0), ResultOk, 'SqlOperation');
  text := nil;
  Check(SqlGetResultText(handle, @text), ResultOk, 'SqlGetResultText');
  Check(Ord(StrPos(text, '42') <> nil), 1, 'the result holds 42');
  FreePtr(text);

  { Errors: a database number outside its range, a missing key, a freed handle. }
  Check(OpenDb(handle, 25), ResultBadArgument, 'OpenDb 25');
  PutText(planet.key, 'pluto');
  Check(FindRec(handle, 1, 0, SizeOf(planet), @planetPointer), ServerNotFound, 'FindRec of a missing key');
  Check(FreeDbHandler(handle), ResultOk, 'FreeDbHandler');
  Check(FreeDbHandler(handle), ResultBadHandle, 'FreeDbHandler again');

  if failures > 0 then
  begin
    WriteLn(failures, ' failed');
    Halt(1);
  end;
  WriteLn('all passed');
end.

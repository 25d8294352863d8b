{ zurireziz: the client library of the remote database server, for Free
  Pascal and Delphi (2009 or later). Generated from include/zurireziz.h and
  src/exports/exports.list by bindings/pascal/generate: change those, not
  this file. The header's comments say what each entry point does.

  Windows: zurireziz.dll, stdcall, under the decorated names of the 32-bit
  DLL (_FreePtr@4) or the plain names of the 64-bit one. Elsewhere:
  libzurireziz.so, cdecl, plain names. Blocks the library hands out go back
  with FreePtr. }
unit zurireziz;

{$IFDEF FPC}{$MODE DELPHI}{$PACKRECORDS 1}{$ENDIF}
{$IFDEF WIN32}{$DEFINE ZR_DECORATED}{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  ZrLibrary = 'zurireziz.dll';
{$ELSE}
  ZrLibrary = 'zurireziz';
{$ENDIF}

  ResultOk = 0;
  ResultNoFreeHandle = 10008;
  ResultBadHandle = 10014;
  ResultNotConnected = 10015;
  ResultNoMemory = 10016;
  ResultBadArgument = 10022;
  ResultBadLength = 10036;
  ResultNotSupported = 10038;
  ResultVersionMismatch = 10043;
  ResultBadAddress = 10048;
  ResultNameTooLong = 10049;
  ResultNameMissing = 10050;
  ResultBusy = 10054;
  ResultPeerClosed = -20053;

  ServerUnknownOpcode = 30001;
  ServerMalformed = 30002;
  ServerTooLarge = 30003;
  ServerLoginFailed = 30004;
  ServerNotLoggedIn = 30005;
  ServerNotFound = 30006;
  ServerExists = 30007;
  ServerLocked = 30008;
  ServerDenied = 30009;
  ServerSqlError = 30010;
  ServerNoTransaction = 30011;
  ServerNoPackage = 30012;
  ServerStoreError = 30013;
  ServerEndOfData = 30014;
  ServerNotOpen = 30015;
  ServerReplayMismatch = 30016;

  UserInfoBufferSize = 377;
  LockOwnerBufferSize = 377;
  EngineStatisticBufferSize = 1024;

type
  PZrInt32 = ^Int32;
  PZrUInt32 = ^UInt32;
  PZrPAnsiChar = ^PAnsiChar;

  PVersionRecord = ^TVersionRecord;
  TVersionRecord = packed record
    major: Int32;
    minor: Int32;
    build: Int32;
    revision: Int32;
  end;
  PUserParams = ^TUserParams;
  TUserParams = packed record
    size: Int32;
    version: Int32;
    login1: array[0..31] of AnsiChar;
    login2: array[0..31] of AnsiChar;
    serverAddress: array[0..31] of AnsiChar;
    login4: array[0..31] of AnsiChar;
    login3: array[0..31] of AnsiChar;
    openMode: array[0..31] of AnsiChar;
    modeByte2: Byte;
    modeByte1: Byte;
    modeByte3: Byte;
    unused: array[0..3] of Byte;
    v2Word: Int32;
    v3Text: array[0..31] of AnsiChar;
    v3Word1: Int32;
    v3Word2: Int32;
  end;
  PStatusRecord = ^TStatusRecord;
  TStatusRecord = packed record
    login1: array[0..31] of AnsiChar;
    login2: array[0..31] of AnsiChar;
    login4: array[0..31] of AnsiChar;
    loginStatus: Int32;
    clientId: Int32;
    connectionId: Int32;
    statusWord1: Int32;
    statusWord2: Int32;
    statusFlag: Byte;
    programName: array[0..259] of AnsiChar;
  end;

{$IF SizeOf(TStatusRecord) <> 377}{$MESSAGE ERROR 'TStatusRecord must be 377 bytes'}{$IFEND}
{$IF SizeOf(TUserParams) <> 251}{$MESSAGE ERROR 'TUserParams must be 251 bytes'}{$IFEND}
{$IF SizeOf(TVersionRecord) <> 16}{$MESSAGE ERROR 'TVersionRecord must be 16 bytes'}{$IFEND}

function ServerLog(unused1: Int32; unused2: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_ServerLog@8'{$ELSE}'ServerLog'{$ENDIF};
function UserLogon(unused1: Int32; unused2: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_UserLogon@8'{$ELSE}'UserLogon'{$ENDIF};
function LogoffUser(handle: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_LogoffUser@4'{$ELSE}'LogoffUser'{$ENDIF};
function GetUserStatus(unused1: Int32; unused2: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetUserStatus@8'{$ELSE}'GetUserStatus'{$ENDIF};
function GetUserCount: Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetUserCount@0'{$ELSE}'GetUserCount'{$ENDIF};
function FreePtr(block: Pointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FreePtr@4'{$ELSE}'FreePtr'{$ENDIF};
function RefreshUser(unused: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_RefreshUser@4'{$ELSE}'RefreshUser'{$ENDIF};
function CreateDbHandler(handle: PZrInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_CreateDbHandler@4'{$ELSE}'CreateDbHandler'{$ENDIF};
function FreeDbHandler(handle: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FreeDbHandler@4'{$ELSE}'FreeDbHandler'{$ENDIF};
function GetVelaVersion(available: PZrInt32; versionSize: Int32; version: PVersionRecord): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetVelaVersion@12'{$ELSE}'GetVelaVersion'{$ENDIF};
function Connect(handle: Int32; address: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_Connect@8'{$ELSE}'Connect'{$ENDIF};
function RemoteParams(mode: PAnsiChar; serverAddress: PAnsiChar; unused1: Int32; unused2: Int32; unused3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_RemoteParams@20'{$ELSE}'RemoteParams'{$ENDIF};
function SetOpenMode(openMode: PAnsiChar; modeByte1: Int32; modeByte2: Int32; modeText: PAnsiChar; modeByte3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_SetOpenMode@20'{$ELSE}'SetOpenMode'{$ENDIF};
function InitUser(login1: PAnsiChar; login2: PAnsiChar; login3: PAnsiChar; login4: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_InitUser@16'{$ELSE}'InitUser'{$ENDIF};
function InitUserEx(handle: Int32; block: PUserParams): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_InitUserEx@8'{$ELSE}'InitUserEx'{$ENDIF};
function GetUserInfo(handle: Int32; buffer: Pointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetUserInfo@8'{$ELSE}'GetUserInfo'{$ENDIF};
function GetMaxuser(handle: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetMaxuser@4'{$ELSE}'GetMaxuser'{$ENDIF};
function GetServerTime(handle: Int32; time: PZrInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetServerTime@8'{$ELSE}'GetServerTime'{$ENDIF};
function SetCode(handle: Int32; count: Int32; data: Pointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_SetCode@12'{$ELSE}'SetCode'{$ENDIF};
function GetServiceNames(handle: Int32; block: PPointer; size: PZrUInt32; count: PZrInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetServiceNames@16'{$ELSE}'GetServiceNames'{$ENDIF};
function GetStatuses(handle: Int32; block: PPointer; size: PZrUInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetStatuses@12'{$ELSE}'GetStatuses'{$ENDIF};
function KillUser(handle: Int32; aRecord: PStatusRecord): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_KillUser@8'{$ELSE}'KillUser'{$ENDIF};
function SetUserInfo(handle: Int32; aRecord: PStatusRecord): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_SetUserInfo@8'{$ELSE}'SetUserInfo'{$ENDIF};
function OpenDb(handle: Int32; dbNumber: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_OpenDb@8'{$ELSE}'OpenDb'{$ENDIF};
function CloseDb(handle: Int32; dbNumber: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_CloseDb@8'{$ELSE}'CloseDb'{$ENDIF};
function OpenDbEx(handle: Int32; dbNumber: Int32; dbName: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_OpenDbEx@12'{$ELSE}'OpenDbEx'{$ENDIF};
function OpenDbExA(handle: Int32; dbNumber: Int32; dbName: PAnsiChar; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_OpenDbExA@16'{$ELSE}'OpenDbExA'{$ENDIF};
function NewRec(handle: Int32; p1: Int32; p2: Int32; recordLength: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_NewRec@20'{$ELSE}'NewRec'{$ENDIF};
function ModRec(handle: Int32; p1: Int32; p2: Int32; recordLength: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_ModRec@20'{$ELSE}'ModRec'{$ENDIF};
function DelRec(handle: Int32; p1: Int32; p2: Int32; recordLength: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_DelRec@20'{$ELSE}'DelRec'{$ENDIF};
function FindRec(handle: Int32; p1: Int32; p2: Int32; recordLength: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindRec@20'{$ELSE}'FindRec'{$ENDIF};
function FirstRec(handle: Int32; p1: Int32; p2: Int32; recordLength: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FirstRec@20'{$ELSE}'FirstRec'{$ENDIF};
function NextRec(handle: Int32; p1: Int32; p2: Int32; recordLength: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_NextRec@20'{$ELSE}'NextRec'{$ENDIF};
function PrevRec(handle: Int32; p1: Int32; p2: Int32; recordLength: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_PrevRec@20'{$ELSE}'PrevRec'{$ENDIF};
function LastRec(handle: Int32; p1: Int32; p2: Int32; recordLength: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_LastRec@20'{$ELSE}'LastRec'{$ENDIF};
function New(handle: Int32; p1: Int32; p2: Int32; recordLength: PZrInt32; aRecord: PPointer; unused1: Int32; unused2: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_New@28'{$ELSE}'New'{$ENDIF};
function Modify(handle: Int32; p1: Int32; p2: Int32; recordLength: PZrInt32; aRecord: PPointer; unused1: Int32; unused2: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_Modify@28'{$ELSE}'Modify'{$ENDIF};
function Delete(handle: Int32; p1: Int32; p2: Int32; recordLength: PZrInt32; aRecord: PPointer; unused1: Int32; unused2: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_Delete@28'{$ELSE}'Delete'{$ENDIF};
function FindRecNext(handle: Int32; p1: Int32; p2: Int32; recordLength: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindRecNext@20'{$ELSE}'FindRecNext'{$ENDIF};
function FindRecPrev(handle: Int32; p1: Int32; p2: Int32; recordLength: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindRecPrev@20'{$ELSE}'FindRecPrev'{$ENDIF};
function StepToRelative(handle: Int32; p1: Int32; p2: Int32; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_StepToRelative@16'{$ELSE}'StepToRelative'{$ENDIF};
function ReadCurrentRec(handle: Int32; p1: Int32; p2: Int32; recordLength: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_ReadCurrentRec@20'{$ELSE}'ReadCurrentRec'{$ENDIF};
function FindRecEx(handle: Int32; p1: Int32; p2: Int32; keyLength: Int32; keyBuffer: Pointer; restLength: PZrInt32; rest: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindRecEx@28'{$ELSE}'FindRecEx'{$ENDIF};
function FirstRecEx(handle: Int32; p1: Int32; p2: Int32; keyLength: PZrInt32; keyBlock: PPointer; restLength: PZrInt32; rest: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FirstRecEx@28'{$ELSE}'FirstRecEx'{$ENDIF};
function NextRecEx(handle: Int32; p1: Int32; p2: Int32; keyLength: PZrInt32; keyBlock: PPointer; restLength: PZrInt32; rest: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_NextRecEx@28'{$ELSE}'NextRecEx'{$ENDIF};
function PrevRecEx(handle: Int32; p1: Int32; p2: Int32; keyLength: PZrInt32; keyBlock: PPointer; restLength: PZrInt32; rest: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_PrevRecEx@28'{$ELSE}'PrevRecEx'{$ENDIF};
function LastRecEx(handle: Int32; p1: Int32; p2: Int32; keyLength: PZrInt32; keyBlock: PPointer; restLength: PZrInt32; rest: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_LastRecEx@28'{$ELSE}'LastRecEx'{$ENDIF};
function GetAllRec(handle: Int32; p1: Int32; p2: Int32; byteCount: PZrUInt32; records: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetAllRec@20'{$ELSE}'GetAllRec'{$ENDIF};
function FindByKey(handle: Int32; p1: Int32; p2: Int32; keyLength: Int32; keyBuffer: Pointer; p3: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindByKey@28'{$ELSE}'FindByKey'{$ENDIF};
function GetCount(handle: Int32; p1: Int32; p2: Int32; count: PZrInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetCount@16'{$ELSE}'GetCount'{$ENDIF};
function GetConditionedCount(handle: Int32; p1: Int32; p2: Int32; count: PZrInt32; keyLength: Int32; key1: Pointer; key2: Pointer; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetConditionedCount@32'{$ELSE}'GetConditionedCount'{$ENDIF};
function GetRecSize(handle: Int32; p1: Int32; p2: Int32; recordSize: PZrInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetRecSize@16'{$ELSE}'GetRecSize'{$ENDIF};
function FindData(handle: Int32; byteCount: PZrUInt32; data: PPointer; dataSize: Int32; p3: Int32; p1: Int32; p2: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindData@28'{$ELSE}'FindData'{$ENDIF};
function WriteData(handle: Int32; dataSize: Int32; data: PPointer; p3Out: PZrInt32; p1: Int32; p2: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_WriteData@24'{$ELSE}'WriteData'{$ENDIF};
function FindList(handle: Int32; byteCount: PZrUInt32; key: PPointer; list: PPointer; p1: Int32; p2: Int32; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindList@28'{$ELSE}'FindList'{$ENDIF};
function FindListOr(handle: Int32; byteCount: PZrUInt32; key: PPointer; list: PPointer; p1: Int32; p2: Int32; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindListOr@28'{$ELSE}'FindListOr'{$ENDIF};
function FindGreater(handle: Int32; byteCount: PZrUInt32; key: PPointer; list: PPointer; p1: Int32; p2: Int32; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindGreater@28'{$ELSE}'FindGreater'{$ENDIF};
function FindLess(handle: Int32; byteCount: PZrUInt32; key: PPointer; list: PPointer; p1: Int32; p2: Int32; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindLess@28'{$ELSE}'FindLess'{$ENDIF};
function FindBetween(handle: Int32; p1: Int32; p2: Int32; key1: Pointer; key2: Pointer; list: PPointer; p3: Int32; byteCount: PZrUInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindBetween@32'{$ELSE}'FindBetween'{$ENDIF};
function DefineKey(handle: Int32; p1: Int32; p2: Int32; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_DefineKey@16'{$ELSE}'DefineKey'{$ENDIF};
function Find(handle: Int32; byteCount: PZrUInt32; key: PPointer; list: PPointer; p1: Int32; p2: Int32; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_Find@28'{$ELSE}'Find'{$ENDIF};
function GetList(handle: Int32; p1: Int32; p2: Int32; byteCount: PZrUInt32; list: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetList@20'{$ELSE}'GetList'{$ENDIF};
function IncSysFld(handle: Int32; p1: Int32; p2: Int32; p3: Int32; value: PZrInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_IncSysFld@20'{$ELSE}'IncSysFld'{$ENDIF};
function IncFld(handle: Int32; p1: Int32; p2: Int32; p3: Int32; recordLength: Int32; aRecord: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_IncFld@24'{$ELSE}'IncFld'{$ENDIF};
function GetNextId(handle: Int32; idName: PAnsiChar; nextId: PZrInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetNextId@12'{$ELSE}'GetNextId'{$ENDIF};
function NewRelationGroup(handle: Int32; p1: Int32; p2: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_NewRelationGroup@12'{$ELSE}'NewRelationGroup'{$ENDIF};
function AddRelationGroup(handle: Int32; p1: Int32; p2: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_AddRelationGroup@12'{$ELSE}'AddRelationGroup'{$ENDIF};
function AddParent(handle: Int32; word1: Int32; word2: Int32; word3: Int32; word4: Int32; word5: Int32; word6: Int32; word7: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_AddParent@32'{$ELSE}'AddParent'{$ENDIF};
function AddChild(handle: Int32; word1: Int32; word2: Int32; word3: Int32; word4: Int32; word5: Int32; word6: Int32; word7: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_AddChild@32'{$ELSE}'AddChild'{$ENDIF};
function SetRelationGroup(handle: Int32; p1: Int32; p2: Int32; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_SetRelationGroup@16'{$ELSE}'SetRelationGroup'{$ENDIF};
function BeginTransaction(handle: Int32; text: PAnsiChar; dataSize: Int32; data: Pointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_BeginTransaction@16'{$ELSE}'BeginTransaction'{$ENDIF};
function AddToTransaction(handle: Int32; dataSize: Int32; data: Pointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_AddToTransaction@12'{$ELSE}'AddToTransaction'{$ENDIF};
function EndTransaction(handle: Int32; p1: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_EndTransaction@8'{$ELSE}'EndTransaction'{$ENDIF};
function LockRecords(handle: Int32; dataSize: Int32; data: Pointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_LockRecords@12'{$ELSE}'LockRecords'{$ENDIF};
function UnlockRecords(handle: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_UnlockRecords@4'{$ELSE}'UnlockRecords'{$ENDIF};
function isFalse(handle: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_isFalse@4'{$ELSE}'isFalse'{$ENDIF};
function LockRecord(handle: Int32; p1: Int32; p2: Int32; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_LockRecord@16'{$ELSE}'LockRecord'{$ENDIF};
function UnlockRecord(handle: Int32; p1: Int32; p2: Int32; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_UnlockRecord@16'{$ELSE}'UnlockRecord'{$ENDIF};
function WhoMadeLock(handle: Int32; p1: Int32; p2: Int32; p3: Int32; buffer: Pointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_WhoMadeLock@20'{$ELSE}'WhoMadeLock'{$ENDIF};
function GetRecLocks(handle: Int32; byteCount: PZrUInt32; list: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetRecLocks@12'{$ELSE}'GetRecLocks'{$ENDIF};
function FindBlob(handle: Int32; p3: Int32; byteCount: PZrUInt32; block: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindBlob@16'{$ELSE}'FindBlob'{$ENDIF};
function NewBlob(handle: Int32; p3Out: PZrInt32; dataSize: Int32; data: Pointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_NewBlob@16'{$ELSE}'NewBlob'{$ENDIF};
function DelBlob(handle: Int32; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_DelBlob@8'{$ELSE}'DelBlob'{$ENDIF};
function OpenBlob(handle: Int32; p1: Int32; text: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_OpenBlob@12'{$ELSE}'OpenBlob'{$ENDIF};
function FindBlobEx(handle: Int32; p1: Int32; p3: Int32; byteCount: PZrUInt32; block: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_FindBlobEx@20'{$ELSE}'FindBlobEx'{$ENDIF};
function NewBlobEx(handle: Int32; p1: Int32; p3Out: PZrInt32; dataSize: Int32; data: Pointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_NewBlobEx@20'{$ELSE}'NewBlobEx'{$ENDIF};
function DelBlobEx(handle: Int32; p1: Int32; p3: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_DelBlobEx@12'{$ELSE}'DelBlobEx'{$ENDIF};
function TruncateFile(handle: Int32; p1: Int32; p2: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_TruncateFile@12'{$ELSE}'TruncateFile'{$ENDIF};
function CreateBlobStream(handle: Int32; p1: Int32; p2InOut: PZrInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_CreateBlobStream@12'{$ELSE}'CreateBlobStream'{$ENDIF};
function WriteBlobStream(handle: Int32; p1: Int32; dataSize: Int32; data: Pointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_WriteBlobStream@16'{$ELSE}'WriteBlobStream'{$ENDIF};
function ReadBlobStream(handle: Int32; p1: Int32; byteCount: PZrUInt32; block: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_ReadBlobStream@16'{$ELSE}'ReadBlobStream'{$ENDIF};
function CloseBlobStream(handle: Int32; p1: Int32; p2: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_CloseBlobStream@12'{$ELSE}'CloseBlobStream'{$ENDIF};
function DestroyBlobStream(handle: Int32; p1: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_DestroyBlobStream@8'{$ELSE}'DestroyBlobStream'{$ENDIF};
function EngineStatistic(handle: Int32; a: Int32; unused: Int32; buffer: Pointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_EngineStatistic@16'{$ELSE}'EngineStatistic'{$ENDIF};
function GetDbDescription(handle: Int32; a: Int32; block: PPointer; size: PZrUInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetDbDescription@16'{$ELSE}'GetDbDescription'{$ENDIF};
function GetCompanyDataFile(handle: Int32; block: PPointer; size: PZrUInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetCompanyDataFile@12'{$ELSE}'GetCompanyDataFile'{$ENDIF};
function ArchiveDb(handle: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_ArchiveDb@4'{$ELSE}'ArchiveDb'{$ENDIF};
function RestoreArchive(handle: Int32; text: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_RestoreArchive@8'{$ELSE}'RestoreArchive'{$ENDIF};
function CreateDatabase(handle: Int32; text1: PAnsiChar; text2: PAnsiChar; text3: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_CreateDatabase@16'{$ELSE}'CreateDatabase'{$ENDIF};
function DropDatabase(handle: Int32; name: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_DropDatabase@8'{$ELSE}'DropDatabase'{$ENDIF};
function CreateTablespace(handle: Int32; name: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_CreateTablespace@8'{$ELSE}'CreateTablespace'{$ENDIF};
function Reindex(handle: Int32; a: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_Reindex@8'{$ELSE}'Reindex'{$ENDIF};
function RestoreTimestamps(handle: Int32; text1: PAnsiChar; text2: PAnsiChar; text3: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_RestoreTimestamps@16'{$ELSE}'RestoreTimestamps'{$ENDIF};
function GetV3FileInfo(handle: Int32; text1: PAnsiChar; text2: PAnsiChar; out1: PZrInt32; out2: PZrInt32; out3: PZrInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetV3FileInfo@24'{$ELSE}'GetV3FileInfo'{$ENDIF};
function GetAllBinaryDescriptor(handle: Int32; name: PAnsiChar; block: PPointer; size: PZrUInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetAllBinaryDescriptor@16'{$ELSE}'GetAllBinaryDescriptor'{$ENDIF};
function Restructure(handle: Int32; name: PAnsiChar; data: Pointer; size: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_Restructure@16'{$ELSE}'Restructure'{$ENDIF};
function WriteDbLog(handle: Int32; a: Int32; b: Int32; text1: PAnsiChar; text2: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_WriteDbLog@20'{$ELSE}'WriteDbLog'{$ENDIF};
function GetServerParam(handle: Int32; name: PAnsiChar; value: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetServerParam@12'{$ELSE}'GetServerParam'{$ENDIF};
function SetServerParam(handle: Int32; name: PAnsiChar; value: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_SetServerParam@12'{$ELSE}'SetServerParam'{$ENDIF};
function SqlOperation(handle: Int32; sql: PAnsiChar; a: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_SqlOperation@12'{$ELSE}'SqlOperation'{$ENDIF};
function SqlGetResult(handle: Int32; unused1: Int32; unused2: Int32; data: PPointer; dataLength: PZrInt32; text: PZrPAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_SqlGetResult@24'{$ELSE}'SqlGetResult'{$ENDIF};
function SqlGetResultText(handle: Int32; block: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_SqlGetResultText@8'{$ELSE}'SqlGetResultText'{$ENDIF};
function CursorCreate(handle: Int32; a: Int32; b: Int32; c: Int32; cursor: PZrInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_CursorCreate@20'{$ELSE}'CursorCreate'{$ENDIF};
function CursorDrop(handle: Int32; cursor: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_CursorDrop@8'{$ELSE}'CursorDrop'{$ENDIF};
function CursorOperation(handle: Int32; a: Int32; b: Int32; c: Int32; block: PPointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_CursorOperation@20'{$ELSE}'CursorOperation'{$ENDIF};
function BookmarkCreate(handle: Int32; a: Int32; b: Int32; bookmark: PZrInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_BookmarkCreate@16'{$ELSE}'BookmarkCreate'{$ENDIF};
function BookmarkDrop(handle: Int32; bookmark: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_BookmarkDrop@8'{$ELSE}'BookmarkDrop'{$ENDIF};
function BookmarkOperation(handle: Int32; a: Int32; b: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_BookmarkOperation@12'{$ELSE}'BookmarkOperation'{$ENDIF};
function OpenExtPackage(handle: Int32; aPackage: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_OpenExtPackage@8'{$ELSE}'OpenExtPackage'{$ENDIF};
function CloseExtPackage(handle: Int32; aPackage: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_CloseExtPackage@8'{$ELSE}'CloseExtPackage'{$ENDIF};
function CallExtFnc(handle: Int32; aPackage: PAnsiChar; aFunction: PAnsiChar; input: Pointer; output: PPointer; size: PZrUInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_CallExtFnc@24'{$ELSE}'CallExtFnc'{$ENDIF};
function SetEventPtr(handle: Int32; unused: Pointer): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_SetEventPtr@8'{$ELSE}'SetEventPtr'{$ENDIF};
function SetEventCookie(handle: Int32; unused: NativeInt): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_SetEventCookie@8'{$ELSE}'SetEventCookie'{$ENDIF};
function GetEvents(handle: Int32; eventBlock: PPointer; byteCount: PZrInt32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external ZrLibrary name {$IFDEF ZR_DECORATED}'_GetEvents@12'{$ELSE}'GetEvents'{$ENDIF};

implementation

end.

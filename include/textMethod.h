// The text-method interpreter: a table of named methods that scripts and
// programs call by text, and the expansion of texts that hold such calls.
//
// A call is: name, optional blanks, '(', parameters separated by ',', ')'.
// A parameter is unquoted text up to the next ',' or ')', or one or more
// double-quoted pieces (joined), with \f \n \r \t \v escapes. Every
// parameter is text; methods convert numbers themselves.
#pragma once

#include "_chArray.h"
#include "_chString.h"
#include "phonebaseApi.h"

// The parsed parameter list of one call: each parameter's text with its
// quotes removed and escapes resolved.
class PHONEBASE_API jsParameter : public KIV_ArrayHelper::chObjArray<chStringA, true, 4> {
public:
    jsParameter() {}
    // Parses the list at text (blanks, then '('); on success text moves past
    // the ')'. A malformed list keeps the parameters parsed before the
    // fault, traces "Error from %s" at level 2 and leaves text unchanged.
    explicit jsParameter(const char*& text);
    // Parses "(...)" at text and returns the position after the ')'.
    // Throws the position of a fault as a const char*; jsParameter's
    // constructor is the one place that catches it.
    const char* ParseFunctionText(const char* text);
};

typedef chStringA (*textRoutine)(jsParameter& objParams);

// One table entry. A table ends with an end marker: empty name, null
// handler, and in m_lpszParameters null or the first entry of a further
// table (so the field is a link there, not a description).
struct RoutineMethod {
    chConstTextA m_txtName;
    const char* m_lpszParameters;
    textRoutine m_pfnRoutine;
};

// The built-in table: 39 methods and the end marker. A slot whose method is
// not available is an end marker linking to the next slot.
extern PHONEBASE_API RoutineMethod s_RoutineTable[40];

// Chains a further table (ending in an end marker with a null link) after
// the last one. Built-in methods are found first, so an appended method
// never shadows one. False when the table is null or already chained.
PHONEBASE_API bool AppendRoutineTable(RoutineMethod* pTable);
PHONEBASE_API textRoutine FindMethByName(chConstTextA& name);
PHONEBASE_API chStringA call_text_method(const char* lpszText);
// Expands text; afterwards text points after the last name or parameter
// list read (unchanged when none was found).
PHONEBASE_API chStringA parse_text_method(const char*& lpszText);
// One line per method in table order: "%.4d " number, name, "(", the
// parameter description, ")\n".
PHONEBASE_API chStringA dump_all_text_method();

// Scanning steps, for host programs that parse calls themselves.
PHONEBASE_API const char* PeekMethodName(const char* lpszText, chConstTextA& name);
PHONEBASE_API const char* PeekContentFromQuotaString(const char* lpszText, chStringA& strOut);

/*
 * Supplies a fixed table of macro graphs as JSON text, each paired with its type name. Nothing is
 * parsed here, so a mistake inside a document surfaces only when something reads it. In each graph
 * control enters at a macro/entry node, and macro/exit holds the flow pins through which it
 * leaves. The assert graphs branch either to the exit or to flow/throw, the loop graphs keep their
 * index in a local variable, and the decorator graphs reach the exit through flow/sequence or
 * flow/try. The table is an inline constant, so all source files that include it share one object.
 */
#pragma once
// The source documents of the eight macro graphs that every registry receives, as they were
// written: the first five in the oldest document format, the last three in the current
// one. The program holds them upgraded to the current format, in a generated source
// (scripts/gen-embedded-macros writes it from these with tools/gen_embedded_macros.cpp);
// the tests check that the two agree.

#include <array>
#include <string_view>

namespace exec_graph_runner::nodes::flow {

// Both members are views that own nothing; the table fills them from string literals, which live
// as long as the program, so copies of an entry stay valid. An entry built from a temporary string
// would dangle. Entries are initialised by position and both members have the same type, so
// swapping name and document would still compile. The documents are raw literals closed by the
// json delimiter: line breaks and backslashes reach the reader exactly as typed, and quotes need
// no C++ escaping.
struct EmbeddedMacroSource {
    // Equals the "type" under "metadata" in the paired document; the compiler does not check this,
    // so a rename has to change both. Some entries are near twins: flow/assert/not_equal differs
    // from flow/assert/equal only in its metadata, its compare node and the " != " put between the
    // two values in the error text, so a structural edit to one probably belongs in the other.
    // flow/for_loop_break extends flow/for_loop with a local "break" flag, cleared before the
    // index is first set and tested both before and after the loop body.
    std::string_view name;
    // Links name nodes by id, so changing an id means changing every link to it in the same
    // document. Several ids recur in other documents, so an id identifies a node only within its
    // own. As an example of the wiring, flow/for_loop with First 1 and Last 3 sets index to 1,
    // tests index <= Last, runs the body through flow/sequence, then stores index + 1 and tests
    // again; the body sees 1, 2 and 3, and 4 leads to Completed. With First 5 and Last 3 the first
    // test fails and the body never runs.
    std::string_view document;  // JSON text
};

// The documents, in registration order. The first five carry no version key (the oldest
// format: pins listed per node, links in "parameters" and "flows"); the last three are
// lists of edit operations.
inline const std::array<EmbeddedMacroSource, 8> embedded_macro_sources = {
    EmbeddedMacroSource{"flow/assert", R"json({
 "metadata": {
  "type": "flow/assert",
  "category": "Utilities/Flow Control",
  "label": "Assert",
  "helpText": "Assert that Condition is true at runtime, throw an error if it isn't."
 },
 "nodes": [
  {
   "id": "a2022cff-6f64-47df-af13-a54509894a39",
   "type": "flow/branch",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Condition",
      "valueType": "boolean"
     }
    ],
    "outputs": [
     {
      "name": "True",
      "valueType": "flow"
     },
     {
      "name": "False",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "492",
    "positionY": "217"
   },
   "parameters": {
    "Condition": {
     "link": {
      "nodeId": "27fca834-d6d5-45d4-97fc-d9ab28b5558e",
      "socket": "Condition"
     }
    }
   },
   "flows": {
    "True": {
     "nodeId": "65d5ae9e-1339-43de-9e80-190fa935880e",
     "socket": "flow"
    },
    "False": {
     "nodeId": "350c2743-ae47-4483-a116-401acfc2a532",
     "socket": "flow"
    }
   }
  },
  {
   "id": "350c2743-ae47-4483-a116-401acfc2a532",
   "type": "flow/throw",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Error",
      "valueType": "string"
     }
    ],
    "outputs": []
   },
   "metadata": {
    "positionX": "728",
    "positionY": "351"
   },
   "parameters": {
    "Error": {
     "link": {
      "nodeId": "27fca834-d6d5-45d4-97fc-d9ab28b5558e",
      "socket": "Message"
     }
    }
   }
  },
  {
   "id": "65d5ae9e-1339-43de-9e80-190fa935880e",
   "type": "macro/exit",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ],
    "outputs": []
   },
   "metadata": {
    "positionX": "731",
    "positionY": "217"
   },
   "configuration": {
    "userDefinedInputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ]
   }
  },
  {
   "id": "27fca834-d6d5-45d4-97fc-d9ab28b5558e",
   "type": "macro/entry",
   "spec": {
    "inputs": [],
    "outputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Condition",
      "valueType": "boolean"
     },
     {
      "name": "Message",
      "valueType": "string"
     }
    ]
   },
   "metadata": {
    "positionX": "312",
    "positionY": "217"
   },
   "configuration": {
    "userDefinedOutputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Condition",
      "valueType": "boolean",
      "helpText": ""
     },
     {
      "name": "Message",
      "valueType": "string",
      "helpText": "Error message to throw if condition is false."
     }
    ]
   },
   "flows": {
    "flow": {
     "nodeId": "a2022cff-6f64-47df-af13-a54509894a39",
     "socket": "flow"
    }
   }
  }
 ]
})json"},
    EmbeddedMacroSource{"flow/assert/equal", R"json({
 "metadata": {
  "type": "flow/assert/equal",
  "category": "Utilities/Flow Control",
  "label": "== (Assert)",
  "helpText": "Assert that two values are equal at runtime, throw an error if they aren't."
 },
 "nodes": [
  {
   "id": "d48f3ea9-000b-4e2e-b17b-cc41f347dc5c",
   "type": "convert/to_string",
   "spec": {
    "inputs": [
     {
      "name": "Value",
      "valueType": "wildcard"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "string"
     }
    ]
   },
   "metadata": {
    "positionX": "356",
    "positionY": "554"
   },
   "parameters": {
    "Value": {
     "link": {
      "nodeId": "fe6c9698-2285-4ce8-b3ca-73313eed7037",
      "socket": "Expected"
     }
    }
   }
  },
  {
   "id": "6f519edf-91de-45b4-a38e-d094bfb3d534",
   "type": "convert/to_string",
   "spec": {
    "inputs": [
     {
      "name": "Value",
      "valueType": "wildcard"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "string"
     }
    ]
   },
   "metadata": {
    "positionX": "356",
    "positionY": "467"
   },
   "parameters": {
    "Value": {
     "link": {
      "nodeId": "fe6c9698-2285-4ce8-b3ca-73313eed7037",
      "socket": "Actual"
     }
    }
   }
  },
  {
   "id": "ff7d6078-7176-45c0-9dfa-a1942100179e",
   "type": "string/concat",
   "spec": {
    "inputs": [
     {
      "name": "A",
      "valueType": "string"
     },
     {
      "name": "B",
      "valueType": "string"
     },
     {
      "name": "C",
      "valueType": "string"
     },
     {
      "name": "D",
      "valueType": "string"
     },
     {
      "name": "E",
      "valueType": "string"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "string"
     }
    ]
   },
   "metadata": {
    "positionX": "549",
    "positionY": "395"
   },
   "configuration": {
    "numSockets": 3
   },
   "parameters": {
    "A": {
     "link": {
      "nodeId": "fe6c9698-2285-4ce8-b3ca-73313eed7037",
      "socket": "Message"
     }
    },
    "B": {
     "value": ": "
    },
    "C": {
     "link": {
      "nodeId": "6f519edf-91de-45b4-a38e-d094bfb3d534",
      "socket": "Result"
     }
    },
    "D": {
     "value": " == "
    },
    "E": {
     "link": {
      "nodeId": "d48f3ea9-000b-4e2e-b17b-cc41f347dc5c",
      "socket": "Result"
     }
    }
   }
  },
  {
   "id": "5f79bd97-f634-4d00-9e4e-c468ebfc3768",
   "type": "flow/throw",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Error",
      "valueType": "string"
     }
    ],
    "outputs": []
   },
   "metadata": {
    "positionX": "758",
    "positionY": "339"
   },
   "parameters": {
    "Error": {
     "link": {
      "nodeId": "ff7d6078-7176-45c0-9dfa-a1942100179e",
      "socket": "Result"
     }
    }
   }
  },
  {
   "id": "291eb237-6e24-4e0a-a866-96c33c64059f",
   "type": "flow/branch",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Condition",
      "valueType": "boolean"
     }
    ],
    "outputs": [
     {
      "name": "True",
      "valueType": "flow"
     },
     {
      "name": "False",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "500",
    "positionY": "239"
   },
   "parameters": {
    "Condition": {
     "link": {
      "nodeId": "cd7bf011-72c7-4995-8b62-19a122be0fc7",
      "socket": "Result"
     }
    }
   },
   "flows": {
    "True": {
     "nodeId": "49016245-8d08-41d0-925b-b22db506e0f2",
     "socket": "flow"
    },
    "False": {
     "nodeId": "5f79bd97-f634-4d00-9e4e-c468ebfc3768",
     "socket": "flow"
    }
   }
  },
  {
   "id": "cd7bf011-72c7-4995-8b62-19a122be0fc7",
   "type": "compare/equal",
   "spec": {
    "inputs": [
     {
      "name": "A",
      "valueType": "wildcard"
     },
     {
      "name": "B",
      "valueType": "wildcard"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "boolean"
     }
    ]
   },
   "metadata": {
    "positionX": "336",
    "positionY": "274"
   },
   "parameters": {
    "A": {
     "link": {
      "nodeId": "fe6c9698-2285-4ce8-b3ca-73313eed7037",
      "socket": "Actual"
     }
    },
    "B": {
     "link": {
      "nodeId": "fe6c9698-2285-4ce8-b3ca-73313eed7037",
      "socket": "Expected"
     }
    }
   }
  },
  {
   "id": "49016245-8d08-41d0-925b-b22db506e0f2",
   "type": "macro/exit",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ],
    "outputs": []
   },
   "metadata": {
    "positionX": "763",
    "positionY": "238"
   },
   "configuration": {
    "userDefinedInputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ]
   }
  },
  {
   "id": "fe6c9698-2285-4ce8-b3ca-73313eed7037",
   "type": "macro/entry",
   "spec": {
    "inputs": [],
    "outputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Actual",
      "valueType": "wildcard"
     },
     {
      "name": "Expected",
      "valueType": "wildcard"
     },
     {
      "name": "Message",
      "valueType": "string"
     }
    ]
   },
   "metadata": {
    "positionX": "139",
    "positionY": "239"
   },
   "configuration": {
    "userDefinedOutputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Actual",
      "valueType": "wildcard",
      "helpText": "Actual value."
     },
     {
      "name": "Expected",
      "valueType": "wildcard",
      "helpText": "Expected value."
     },
     {
      "name": "Message",
      "valueType": "string",
      "helpText": "Additional error context."
     }
    ]
   },
   "flows": {
    "flow": {
     "nodeId": "291eb237-6e24-4e0a-a866-96c33c64059f",
     "socket": "flow"
    }
   }
  }
 ]
})json"},
    EmbeddedMacroSource{"flow/assert/not_equal", R"json({
 "metadata": {
  "type": "flow/assert/not_equal",
  "category": "Utilities/Flow Control",
  "label": "!= (Assert)",
  "helpText": "Assert that two values are not equal at runtime, throw an error if they are."
 },
 "nodes": [
  {
   "id": "d48f3ea9-000b-4e2e-b17b-cc41f347dc5c",
   "type": "convert/to_string",
   "spec": {
    "inputs": [
     {
      "name": "Value",
      "valueType": "wildcard"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "string"
     }
    ]
   },
   "metadata": {
    "positionX": "356",
    "positionY": "554"
   },
   "parameters": {
    "Value": {
     "link": {
      "nodeId": "fe6c9698-2285-4ce8-b3ca-73313eed7037",
      "socket": "Expected"
     }
    }
   }
  },
  {
   "id": "6f519edf-91de-45b4-a38e-d094bfb3d534",
   "type": "convert/to_string",
   "spec": {
    "inputs": [
     {
      "name": "Value",
      "valueType": "wildcard"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "string"
     }
    ]
   },
   "metadata": {
    "positionX": "356",
    "positionY": "467"
   },
   "parameters": {
    "Value": {
     "link": {
      "nodeId": "fe6c9698-2285-4ce8-b3ca-73313eed7037",
      "socket": "Actual"
     }
    }
   }
  },
  {
   "id": "ff7d6078-7176-45c0-9dfa-a1942100179e",
   "type": "string/concat",
   "spec": {
    "inputs": [
     {
      "name": "A",
      "valueType": "string"
     },
     {
      "name": "B",
      "valueType": "string"
     },
     {
      "name": "C",
      "valueType": "string"
     },
     {
      "name": "D",
      "valueType": "string"
     },
     {
      "name": "E",
      "valueType": "string"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "string"
     }
    ]
   },
   "metadata": {
    "positionX": "549",
    "positionY": "395"
   },
   "configuration": {
    "numSockets": 3
   },
   "parameters": {
    "A": {
     "link": {
      "nodeId": "fe6c9698-2285-4ce8-b3ca-73313eed7037",
      "socket": "Message"
     }
    },
    "B": {
     "value": ": "
    },
    "C": {
     "link": {
      "nodeId": "6f519edf-91de-45b4-a38e-d094bfb3d534",
      "socket": "Result"
     }
    },
    "D": {
     "value": " != "
    },
    "E": {
     "link": {
      "nodeId": "d48f3ea9-000b-4e2e-b17b-cc41f347dc5c",
      "socket": "Result"
     }
    }
   }
  },
  {
   "id": "5f79bd97-f634-4d00-9e4e-c468ebfc3768",
   "type": "flow/throw",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Error",
      "valueType": "string"
     }
    ],
    "outputs": []
   },
   "metadata": {
    "positionX": "758",
    "positionY": "339"
   },
   "parameters": {
    "Error": {
     "link": {
      "nodeId": "ff7d6078-7176-45c0-9dfa-a1942100179e",
      "socket": "Result"
     }
    }
   }
  },
  {
   "id": "291eb237-6e24-4e0a-a866-96c33c64059f",
   "type": "flow/branch",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Condition",
      "valueType": "boolean"
     }
    ],
    "outputs": [
     {
      "name": "True",
      "valueType": "flow"
     },
     {
      "name": "False",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "500",
    "positionY": "239"
   },
   "parameters": {
    "Condition": {
     "link": {
      "nodeId": "cd7bf011-72c7-4995-8b62-19a122be0fc7",
      "socket": "Result"
     }
    }
   },
   "flows": {
    "True": {
     "nodeId": "49016245-8d08-41d0-925b-b22db506e0f2",
     "socket": "flow"
    },
    "False": {
     "nodeId": "5f79bd97-f634-4d00-9e4e-c468ebfc3768",
     "socket": "flow"
    }
   }
  },
  {
   "id": "cd7bf011-72c7-4995-8b62-19a122be0fc7",
   "type": "compare/not_equal",
   "spec": {
    "inputs": [
     {
      "name": "A",
      "valueType": "wildcard"
     },
     {
      "name": "B",
      "valueType": "wildcard"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "boolean"
     }
    ]
   },
   "metadata": {
    "positionX": "336",
    "positionY": "274"
   },
   "parameters": {
    "A": {
     "link": {
      "nodeId": "fe6c9698-2285-4ce8-b3ca-73313eed7037",
      "socket": "Actual"
     }
    },
    "B": {
     "link": {
      "nodeId": "fe6c9698-2285-4ce8-b3ca-73313eed7037",
      "socket": "Expected"
     }
    }
   }
  },
  {
   "id": "49016245-8d08-41d0-925b-b22db506e0f2",
   "type": "macro/exit",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ],
    "outputs": []
   },
   "metadata": {
    "positionX": "763",
    "positionY": "238"
   },
   "configuration": {
    "userDefinedInputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ]
   }
  },
  {
   "id": "fe6c9698-2285-4ce8-b3ca-73313eed7037",
   "type": "macro/entry",
   "spec": {
    "inputs": [],
    "outputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Actual",
      "valueType": "wildcard"
     },
     {
      "name": "Expected",
      "valueType": "wildcard"
     },
     {
      "name": "Message",
      "valueType": "string"
     }
    ]
   },
   "metadata": {
    "positionX": "139",
    "positionY": "239"
   },
   "configuration": {
    "userDefinedOutputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Actual",
      "valueType": "wildcard",
      "helpText": "Actual value."
     },
     {
      "name": "Expected",
      "valueType": "wildcard",
      "helpText": "Expected value."
     },
     {
      "name": "Message",
      "valueType": "string",
      "helpText": "Additional error context."
     }
    ]
   },
   "flows": {
    "flow": {
     "nodeId": "291eb237-6e24-4e0a-a866-96c33c64059f",
     "socket": "flow"
    }
   }
  }
 ]
})json"},
    EmbeddedMacroSource{"flow/for_loop", R"json({
 "metadata": {
  "type": "flow/for_loop",
  "category": "Utilities/Flow Control",
  "label": "For Loop",
  "helpText": "Executes Loop Body for each index from First to Last (inclusive)."
 },
 "nodes": [
  {
   "id": "7f351df4-30e8-48f4-9b43-34dc3c9e6962",
   "type": "math/integer/add",
   "spec": {
    "inputs": [
     {
      "name": "A",
      "valueType": "integer"
     },
     {
      "name": "B",
      "valueType": "integer"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "integer"
     }
    ]
   },
   "metadata": {
    "positionX": "253",
    "positionY": "444"
   },
   "parameters": {
    "A": {
     "link": {
      "nodeId": "6c973183-1292-4fcd-a442-fc8eb78dd49f",
      "socket": "index"
     }
    },
    "B": {
     "value": "1"
    }
   }
  },
  {
   "id": "c32b5329-c0aa-45b5-b0a9-cced1d1a45f5",
   "type": "variable/set/local",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "var_name",
      "valueType": "string"
     },
     {
      "name": "index",
      "valueType": "integer"
     }
    ],
    "outputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "443",
    "positionY": "407"
   },
   "configuration": {
    "variableName": "index",
    "socketType": "integer"
   },
   "parameters": {
    "var_name": {
     "value": "index"
    },
    "index": {
     "link": {
      "nodeId": "7f351df4-30e8-48f4-9b43-34dc3c9e6962",
      "socket": "Result"
     }
    }
   },
   "flows": {
    "flow": {
     "nodeId": "2841e75a-e17f-48dc-943f-da42f925cc0c",
     "socket": "flow"
    }
   }
  },
  {
   "id": "2d0155f8-3f7c-4039-865c-6e4206c78253",
   "type": "macro/exit",
   "spec": {
    "inputs": [
     {
      "name": "Loop Body",
      "valueType": "flow"
     },
     {
      "name": "Index",
      "valueType": "integer"
     },
     {
      "name": "Completed",
      "valueType": "flow"
     }
    ],
    "outputs": []
   },
   "metadata": {
    "positionX": "721",
    "positionY": "161"
   },
   "configuration": {
    "userDefinedInputs": [
     {
      "name": "Loop Body",
      "valueType": "flow",
      "helpText": "Triggered for each iteration."
     },
     {
      "name": "Index",
      "valueType": "integer",
      "helpText": "Current index."
     },
     {
      "name": "Completed",
      "valueType": "flow",
      "helpText": "Triggered when the loop is finished."
     }
    ]
   },
   "parameters": {
    "name": {
     "value": ""
    },
    "Index": {
     "link": {
      "nodeId": "6c973183-1292-4fcd-a442-fc8eb78dd49f",
      "socket": "index"
     }
    }
   }
  },
  {
   "id": "335fa338-d417-4520-bb68-082f3084a22b",
   "type": "flow/sequence",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ],
    "outputs": [
     {
      "name": "Then 0",
      "valueType": "flow"
     },
     {
      "name": "Then 1",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "533",
    "positionY": "162"
   },
   "flows": {
    "Then 0": {
     "nodeId": "2d0155f8-3f7c-4039-865c-6e4206c78253",
     "socket": "Loop Body"
    },
    "Then 1": {
     "nodeId": "c32b5329-c0aa-45b5-b0a9-cced1d1a45f5",
     "socket": "flow"
    }
   }
  },
  {
   "id": "2841e75a-e17f-48dc-943f-da42f925cc0c",
   "type": "flow/branch",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Condition",
      "valueType": "boolean"
     }
    ],
    "outputs": [
     {
      "name": "True",
      "valueType": "flow"
     },
     {
      "name": "False",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "316",
    "positionY": "163"
   },
   "parameters": {
    "Condition": {
     "link": {
      "nodeId": "6ed9eb8a-d782-4258-944b-37ee08d34d2b",
      "socket": "Result"
     }
    }
   },
   "flows": {
    "True": {
     "nodeId": "335fa338-d417-4520-bb68-082f3084a22b",
     "socket": "flow"
    },
    "False": {
     "nodeId": "2d0155f8-3f7c-4039-865c-6e4206c78253",
     "socket": "Completed"
    }
   }
  },
  {
   "id": "6c973183-1292-4fcd-a442-fc8eb78dd49f",
   "type": "variable/get/local",
   "spec": {
    "inputs": [
     {
      "name": "var_name",
      "valueType": "string"
     }
    ],
    "outputs": [
     {
      "name": "index",
      "valueType": "integer"
     }
    ]
   },
   "metadata": {
    "positionX": "-82",
    "positionY": "401"
   },
   "configuration": {
    "variableName": "index",
    "socketType": "integer"
   },
   "parameters": {
    "var_name": {
     "value": "index"
    }
   }
  },
  {
   "id": "6ed9eb8a-d782-4258-944b-37ee08d34d2b",
   "type": "compare/less_equal",
   "spec": {
    "inputs": [
     {
      "name": "A",
      "valueType": "integer"
     },
     {
      "name": "B",
      "valueType": "integer"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "boolean"
     }
    ]
   },
   "metadata": {
    "positionX": "110",
    "positionY": "311"
   },
   "configuration": {
    "socketType": "integer"
   },
   "parameters": {
    "A": {
     "link": {
      "nodeId": "6c973183-1292-4fcd-a442-fc8eb78dd49f",
      "socket": "index"
     }
    },
    "B": {
     "link": {
      "nodeId": "484692c8-7eea-471b-9027-aeabbaebf30c",
      "socket": "Last Index"
     }
    }
   }
  },
  {
   "id": "e3e307e8-7a9b-45c8-97ac-4885fc28c728",
   "type": "variable/set/local",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "var_name",
      "valueType": "string"
     },
     {
      "name": "index",
      "valueType": "integer"
     }
    ],
    "outputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "109",
    "positionY": "164"
   },
   "configuration": {
    "variableName": "index",
    "socketType": "integer"
   },
   "parameters": {
    "var_name": {
     "value": "index"
    },
    "index": {
     "link": {
      "nodeId": "484692c8-7eea-471b-9027-aeabbaebf30c",
      "socket": "First Index"
     }
    }
   },
   "flows": {
    "flow": {
     "nodeId": "2841e75a-e17f-48dc-943f-da42f925cc0c",
     "socket": "flow"
    }
   }
  },
  {
   "id": "484692c8-7eea-471b-9027-aeabbaebf30c",
   "type": "macro/entry",
   "spec": {
    "inputs": [],
    "outputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "First Index",
      "valueType": "integer"
     },
     {
      "name": "Last Index",
      "valueType": "integer"
     }
    ]
   },
   "metadata": {
    "positionX": "-87",
    "positionY": "163"
   },
   "configuration": {
    "userDefinedOutputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "First Index",
      "valueType": "integer"
     },
     {
      "name": "Last Index",
      "valueType": "integer"
     }
    ]
   },
   "flows": {
    "flow": {
     "nodeId": "e3e307e8-7a9b-45c8-97ac-4885fc28c728",
     "socket": "flow"
    }
   }
  }
 ]
})json"},
    EmbeddedMacroSource{"flow/for_loop_break", R"json({
 "metadata": {
  "type": "flow/for_loop_break",
  "category": "Utilities/Flow Control",
  "label": "For Loop With Break",
  "helpText": "Executes Loop Body for each index from First to Last (inclusive). If execution goes to break, the loop will exit without executing the remaining indices."
 },
 "nodes": [
  {
   "id": "5527d0f0-4971-4d7b-ac03-c8899a965eb8",
   "type": "flow/branch",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Condition",
      "valueType": "boolean"
     }
    ],
    "outputs": [
     {
      "name": "True",
      "valueType": "flow"
     },
     {
      "name": "False",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "664",
    "positionY": "346"
   },
   "parameters": {
    "Condition": {
     "link": {
      "nodeId": "a11a711e-1057-4509-8e94-9ddfcc9d461f",
      "socket": "Result"
     }
    }
   },
   "flows": {
    "True": {
     "nodeId": "c32b5329-c0aa-45b5-b0a9-cced1d1a45f5",
     "socket": "flow"
    },
    "False": {
     "nodeId": "2d0155f8-3f7c-4039-865c-6e4206c78253",
     "socket": "Completed"
    }
   }
  },
  {
   "id": "78454a05-491e-4b9b-80cf-c18b30ac2e98",
   "type": "logic/boolean/and",
   "spec": {
    "inputs": [
     {
      "name": "A",
      "valueType": "boolean"
     },
     {
      "name": "B",
      "valueType": "boolean"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "boolean"
     }
    ]
   },
   "metadata": {
    "positionX": "275",
    "positionY": "297"
   },
   "parameters": {
    "A": {
     "link": {
      "nodeId": "6ed9eb8a-d782-4258-944b-37ee08d34d2b",
      "socket": "Result"
     }
    },
    "B": {
     "link": {
      "nodeId": "a11a711e-1057-4509-8e94-9ddfcc9d461f",
      "socket": "Result"
     }
    }
   }
  },
  {
   "id": "a11a711e-1057-4509-8e94-9ddfcc9d461f",
   "type": "logic/boolean/not",
   "spec": {
    "inputs": [
     {
      "name": "A",
      "valueType": "boolean"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "boolean"
     }
    ]
   },
   "metadata": {
    "positionX": "-23",
    "positionY": "527"
   },
   "parameters": {
    "A": {
     "link": {
      "nodeId": "ff45cff2-d1c7-43f5-9676-7b6c88c5f5b4",
      "socket": "break"
     }
    }
   }
  },
  {
   "id": "ff45cff2-d1c7-43f5-9676-7b6c88c5f5b4",
   "type": "variable/get/local",
   "spec": {
    "inputs": [
     {
      "name": "var_name",
      "valueType": "string"
     }
    ],
    "outputs": [
     {
      "name": "break",
      "valueType": "boolean"
     }
    ]
   },
   "metadata": {
    "positionX": "-175",
    "positionY": "526"
   },
   "configuration": {
    "variableName": "break",
    "socketType": "boolean"
   },
   "parameters": {
    "var_name": {
     "value": "break"
    }
   }
  },
  {
   "id": "92c8bdba-b8d0-4813-9f6d-d508df352c2e",
   "type": "variable/set/local",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "var_name",
      "valueType": "string"
     },
     {
      "name": "break",
      "valueType": "boolean"
     }
    ],
    "outputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "-65",
    "positionY": "133"
   },
   "configuration": {
    "variableName": "break",
    "socketType": "boolean"
   },
   "parameters": {
    "var_name": {
     "value": "break"
    },
    "break": {
     "value": false
    }
   },
   "flows": {
    "flow": {
     "nodeId": "e3e307e8-7a9b-45c8-97ac-4885fc28c728",
     "socket": "flow"
    }
   }
  },
  {
   "id": "cc3bd25a-db71-4810-a9d5-dadf8b21f01c",
   "type": "variable/set/local",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "var_name",
      "valueType": "string"
     },
     {
      "name": "break",
      "valueType": "boolean"
     }
    ],
    "outputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "-74",
    "positionY": "277"
   },
   "configuration": {
    "socketType": "boolean",
    "variableName": "break"
   },
   "parameters": {
    "var_name": {
     "value": "break"
    },
    "break": {
     "value": true
    }
   }
  },
  {
   "id": "7f351df4-30e8-48f4-9b43-34dc3c9e6962",
   "type": "math/integer/add",
   "spec": {
    "inputs": [
     {
      "name": "A",
      "valueType": "integer"
     },
     {
      "name": "B",
      "valueType": "integer"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "integer"
     }
    ]
   },
   "metadata": {
    "positionX": "249",
    "positionY": "498"
   },
   "parameters": {
    "A": {
     "link": {
      "nodeId": "6c973183-1292-4fcd-a442-fc8eb78dd49f",
      "socket": "index"
     }
    },
    "B": {
     "value": "1"
    }
   }
  },
  {
   "id": "c32b5329-c0aa-45b5-b0a9-cced1d1a45f5",
   "type": "variable/set/local",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "var_name",
      "valueType": "string"
     },
     {
      "name": "index",
      "valueType": "integer"
     }
    ],
    "outputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "604",
    "positionY": "508"
   },
   "configuration": {
    "variableName": "index",
    "socketType": "integer"
   },
   "parameters": {
    "var_name": {
     "value": "index"
    },
    "index": {
     "link": {
      "nodeId": "7f351df4-30e8-48f4-9b43-34dc3c9e6962",
      "socket": "Result"
     }
    }
   },
   "flows": {
    "flow": {
     "nodeId": "2841e75a-e17f-48dc-943f-da42f925cc0c",
     "socket": "flow"
    }
   }
  },
  {
   "id": "2d0155f8-3f7c-4039-865c-6e4206c78253",
   "type": "macro/exit",
   "spec": {
    "inputs": [
     {
      "name": "Loop Body",
      "valueType": "flow"
     },
     {
      "name": "Index",
      "valueType": "integer"
     },
     {
      "name": "Completed",
      "valueType": "flow"
     }
    ],
    "outputs": []
   },
   "metadata": {
    "positionX": "889",
    "positionY": "163"
   },
   "configuration": {
    "userDefinedInputs": [
     {
      "name": "Loop Body",
      "valueType": "flow",
      "helpText": "Triggered for each iteration."
     },
     {
      "name": "Index",
      "valueType": "integer",
      "helpText": "Current index."
     },
     {
      "name": "Completed",
      "valueType": "flow",
      "helpText": "Triggered when the loop is finished."
     }
    ]
   },
   "parameters": {
    "name": {
     "value": ""
    },
    "Index": {
     "link": {
      "nodeId": "6c973183-1292-4fcd-a442-fc8eb78dd49f",
      "socket": "index"
     }
    }
   }
  },
  {
   "id": "335fa338-d417-4520-bb68-082f3084a22b",
   "type": "flow/sequence",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ],
    "outputs": [
     {
      "name": "Then 0",
      "valueType": "flow"
     },
     {
      "name": "Then 1",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "701",
    "positionY": "164"
   },
   "flows": {
    "Then 0": {
     "nodeId": "2d0155f8-3f7c-4039-865c-6e4206c78253",
     "socket": "Loop Body"
    },
    "Then 1": {
     "nodeId": "5527d0f0-4971-4d7b-ac03-c8899a965eb8",
     "socket": "flow"
    }
   }
  },
  {
   "id": "2841e75a-e17f-48dc-943f-da42f925cc0c",
   "type": "flow/branch",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "Condition",
      "valueType": "boolean"
     }
    ],
    "outputs": [
     {
      "name": "True",
      "valueType": "flow"
     },
     {
      "name": "False",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "447",
    "positionY": "170"
   },
   "parameters": {
    "Condition": {
     "link": {
      "nodeId": "78454a05-491e-4b9b-80cf-c18b30ac2e98",
      "socket": "Result"
     }
    }
   },
   "flows": {
    "True": {
     "nodeId": "335fa338-d417-4520-bb68-082f3084a22b",
     "socket": "flow"
    },
    "False": {
     "nodeId": "2d0155f8-3f7c-4039-865c-6e4206c78253",
     "socket": "Completed"
    }
   }
  },
  {
   "id": "6c973183-1292-4fcd-a442-fc8eb78dd49f",
   "type": "variable/get/local",
   "spec": {
    "inputs": [
     {
      "name": "var_name",
      "valueType": "string"
     }
    ],
    "outputs": [
     {
      "name": "index",
      "valueType": "integer"
     }
    ]
   },
   "metadata": {
    "positionX": "-230",
    "positionY": "410"
   },
   "configuration": {
    "variableName": "index",
    "socketType": "integer"
   },
   "parameters": {
    "var_name": {
     "value": "index"
    }
   }
  },
  {
   "id": "6ed9eb8a-d782-4258-944b-37ee08d34d2b",
   "type": "compare/less_equal",
   "spec": {
    "inputs": [
     {
      "name": "A",
      "valueType": "integer"
     },
     {
      "name": "B",
      "valueType": "integer"
     }
    ],
    "outputs": [
     {
      "name": "Result",
      "valueType": "boolean"
     }
    ]
   },
   "metadata": {
    "positionX": "110",
    "positionY": "311"
   },
   "configuration": {
    "socketType": "integer"
   },
   "parameters": {
    "A": {
     "link": {
      "nodeId": "6c973183-1292-4fcd-a442-fc8eb78dd49f",
      "socket": "index"
     }
    },
    "B": {
     "link": {
      "nodeId": "484692c8-7eea-471b-9027-aeabbaebf30c",
      "socket": "Last Index"
     }
    }
   }
  },
  {
   "id": "e3e307e8-7a9b-45c8-97ac-4885fc28c728",
   "type": "variable/set/local",
   "spec": {
    "inputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "var_name",
      "valueType": "string"
     },
     {
      "name": "index",
      "valueType": "integer"
     }
    ],
    "outputs": [
     {
      "name": "flow",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "109",
    "positionY": "164"
   },
   "configuration": {
    "variableName": "index",
    "socketType": "integer"
   },
   "parameters": {
    "var_name": {
     "value": "index"
    },
    "index": {
     "link": {
      "nodeId": "484692c8-7eea-471b-9027-aeabbaebf30c",
      "socket": "First Index"
     }
    }
   },
   "flows": {
    "flow": {
     "nodeId": "2841e75a-e17f-48dc-943f-da42f925cc0c",
     "socket": "flow"
    }
   }
  },
  {
   "id": "484692c8-7eea-471b-9027-aeabbaebf30c",
   "type": "macro/entry",
   "spec": {
    "inputs": [],
    "outputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "First Index",
      "valueType": "integer"
     },
     {
      "name": "Last Index",
      "valueType": "integer"
     },
     {
      "name": "Break",
      "valueType": "flow"
     }
    ]
   },
   "metadata": {
    "positionX": "-239",
    "positionY": "163"
   },
   "configuration": {
    "userDefinedOutputs": [
     {
      "name": "flow",
      "valueType": "flow"
     },
     {
      "name": "First Index",
      "valueType": "integer"
     },
     {
      "name": "Last Index",
      "valueType": "integer"
     },
     {
      "name": "Break",
      "valueType": "flow",
      "helpText": "If Break is triggered, the loop is stopped without executing the remaining indices."
     }
    ]
   },
   "flows": {
    "flow": {
     "nodeId": "92c8bdba-b8d0-4813-9f6d-d508df352c2e",
     "socket": "flow"
    },
    "Break": {
     "nodeId": "cc3bd25a-db71-4810-a9d5-dadf8b21f01c",
     "socket": "flow"
    }
   }
  }
 ]
})json"},
    EmbeddedMacroSource{"flow/decorators/fail", R"json({
 "vantorelVersion": "0.6.0",
 "metadata": {
  "type": "flow/decorators/fail",
  "category": "Utilities/Flow Control",
  "label": "BT Fail",
  "helpText": "Executes the child node, then fails."
 },
 "operations": [
  {
   "NodeAdd": {
    "id": "65d5ae9e-1339-43de-9e80-190fa935880e",
    "type": "macro/exit",
    "position": [
     646.0,
     218.0
    ],
    "inputs": [
     {
      "id": "in-0",
      "label": "flow",
      "valueType": "flow"
     }
    ],
    "outputs": []
   }
  },
  {
   "NodeAdd": {
    "id": "27fca834-d6d5-45d4-97fc-d9ab28b5558e",
    "type": "macro/entry",
    "position": [
     282.0,
     218.0
    ],
    "inputs": [],
    "outputs": [
     {
      "id": "out-0",
      "label": "flow",
      "valueType": "flow"
     }
    ]
   }
  },
  {
   "NodeAdd": {
    "id": "9fba2137-b608-4b25-849a-2d7339f25251",
    "type": "flow/sequence",
    "position": [
     473.0,
     217.0
    ],
    "inputs": [
     {
      "id": "in-0",
      "label": "flow",
      "valueType": "flow"
     }
    ],
    "outputs": [
     {
      "id": "out-0",
      "label": "Then 0",
      "valueType": "flow"
     },
     {
      "id": "out-1",
      "label": "Then 1",
      "valueType": "flow"
     }
    ]
   }
  },
  {
   "NodeAdd": {
    "id": "d233bb5e-2ac2-4fa8-9f6a-93f76911e9a6",
    "type": "flow/throw",
    "position": [
     650.0,
     354.0
    ],
    "inputs": [
     {
      "id": "in-0",
      "label": "flow",
      "valueType": "flow"
     },
     {
      "id": "in-1",
      "label": "Error",
      "valueType": "string",
      "value": "Explicit fail"
     }
    ],
    "outputs": []
   }
  },
  {
   "ConnectionAdd": {
    "source": "27fca834-d6d5-45d4-97fc-d9ab28b5558e",
    "sourceHandle": "out-0",
    "target": "9fba2137-b608-4b25-849a-2d7339f25251",
    "targetHandle": "in-0"
   }
  },
  {
   "ConnectionAdd": {
    "source": "9fba2137-b608-4b25-849a-2d7339f25251",
    "sourceHandle": "out-0",
    "target": "65d5ae9e-1339-43de-9e80-190fa935880e",
    "targetHandle": "in-0"
   }
  },
  {
   "ConnectionAdd": {
    "source": "9fba2137-b608-4b25-849a-2d7339f25251",
    "sourceHandle": "out-1",
    "target": "d233bb5e-2ac2-4fa8-9f6a-93f76911e9a6",
    "targetHandle": "in-0"
   }
  }
 ]
})json"},
    EmbeddedMacroSource{"flow/decorators/flip", R"json({
 "vantorelVersion": "0.6.0",
 "metadata": {
  "type": "flow/decorators/flip",
  "category": "Utilities/Flow Control",
  "label": "BT Flip",
  "helpText": "Executes the child node, then flips the success/failure."
 },
 "operations": [
  {
   "NodeAdd": {
    "id": "28c1971a-355f-4ba8-9e5a-1cd60674cff5",
    "type": "macro/exit",
    "position": [
     602.0,
     194.75
    ],
    "inputs": [
     {
      "id": "in-0",
      "label": "flow",
      "valueType": "flow"
     }
    ],
    "outputs": []
   }
  },
  {
   "NodeAdd": {
    "id": "4bc35fd7-a0cf-4e0b-93d5-ae322a7d043e",
    "type": "macro/entry",
    "position": [
     238.0,
     194.75
    ],
    "inputs": [],
    "outputs": [
     {
      "id": "out-0",
      "label": "flow",
      "valueType": "flow"
     }
    ]
   }
  },
  {
   "NodeAdd": {
    "id": "542f050f-1ca9-47aa-836f-d7f3f9091e9d",
    "type": "flow/try",
    "position": [
     428.0,
     195.25
    ],
    "inputs": [
     {
      "id": "in-0",
      "label": "flow",
      "valueType": "flow"
     }
    ],
    "outputs": [
     {
      "id": "out-0",
      "label": "flow",
      "valueType": "flow"
     },
     {
      "id": "out-1",
      "label": "Success",
      "valueType": "flow"
     },
     {
      "id": "out-2",
      "label": "Failure",
      "valueType": "flow"
     }
    ]
   }
  },
  {
   "NodeAdd": {
    "id": "27d9a860-1557-425a-a9cc-86549f59adc5",
    "type": "flow/throw",
    "position": [
     602.0,
     324.0
    ],
    "inputs": [
     {
      "id": "in-0",
      "label": "flow",
      "valueType": "flow"
     },
     {
      "id": "in-1",
      "label": "Error",
      "valueType": "string",
      "value": "Child node succeeded"
     }
    ],
    "outputs": []
   }
  },
  {
   "ConnectionAdd": {
    "source": "4bc35fd7-a0cf-4e0b-93d5-ae322a7d043e",
    "sourceHandle": "out-0",
    "target": "542f050f-1ca9-47aa-836f-d7f3f9091e9d",
    "targetHandle": "in-0"
   }
  },
  {
   "ConnectionAdd": {
    "source": "542f050f-1ca9-47aa-836f-d7f3f9091e9d",
    "sourceHandle": "out-0",
    "target": "28c1971a-355f-4ba8-9e5a-1cd60674cff5",
    "targetHandle": "in-0"
   }
  },
  {
   "ConnectionAdd": {
    "source": "542f050f-1ca9-47aa-836f-d7f3f9091e9d",
    "sourceHandle": "out-1",
    "target": "27d9a860-1557-425a-a9cc-86549f59adc5",
    "targetHandle": "in-0"
   }
  }
 ]
})json"},
    EmbeddedMacroSource{"flow/decorators/succeed", R"json({
 "vantorelVersion": "0.6.0",
 "metadata": {
  "type": "flow/decorators/succeed",
  "category": "Utilities/Flow Control",
  "label": "BT Succeed",
  "helpText": "Executes the child node, then succeeds."
 },
 "operations": [
  {
   "NodeAdd": {
    "id": "5375976b-5490-4d0f-b1b1-dd718d00c725",
    "type": "macro/exit",
    "position": [
     615.0,
     127.5
    ],
    "inputs": [
     {
      "id": "in-0",
      "label": "flow",
      "valueType": "flow"
     }
    ],
    "outputs": []
   }
  },
  {
   "NodeAdd": {
    "id": "63ad29b0-e4f9-4372-8645-c58f0813d266",
    "type": "macro/entry",
    "position": [
     251.0,
     127.5
    ],
    "inputs": [],
    "outputs": [
     {
      "id": "out-0",
      "label": "flow",
      "valueType": "flow"
     }
    ]
   }
  },
  {
   "NodeAdd": {
    "id": "c1e2def8-dfc7-4ec4-a449-d052b4d181b5",
    "type": "flow/try",
    "position": [
     441.0,
     128.0
    ],
    "inputs": [
     {
      "id": "in-0",
      "label": "flow",
      "valueType": "flow"
     }
    ],
    "outputs": [
     {
      "id": "out-0",
      "label": "flow",
      "valueType": "flow"
     },
     {
      "id": "out-1",
      "label": "Success",
      "valueType": "flow"
     },
     {
      "id": "out-2",
      "label": "Failure",
      "valueType": "flow"
     }
    ]
   }
  },
  {
   "ConnectionAdd": {
    "source": "63ad29b0-e4f9-4372-8645-c58f0813d266",
    "sourceHandle": "out-0",
    "target": "c1e2def8-dfc7-4ec4-a449-d052b4d181b5",
    "targetHandle": "in-0"
   }
  },
  {
   "ConnectionAdd": {
    "source": "c1e2def8-dfc7-4ec4-a449-d052b4d181b5",
    "sourceHandle": "out-0",
    "target": "5375976b-5490-4d0f-b1b1-dd718d00c725",
    "targetHandle": "in-0"
   }
  }
 ]
})json"},
};

}  // namespace exec_graph_runner::nodes::flow

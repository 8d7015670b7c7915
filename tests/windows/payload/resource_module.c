/* The code of the resource-only test modules: none. They are opened as data files. */
typedef int resource_module_has_no_code;

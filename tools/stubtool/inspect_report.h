#pragma once
// The inspector's report on one PE file: headers, resources, the stub's strings, manifest,
// icon and payload records, the signature and the installer tag, as lines of UTF-8 text.
#include <cstdint>
#include <string>

#include "tag/tag_parser.h"
#include "tools/stubtool/inspect_pe.h"

// `image` is what ReadPeImage read from `file`; `tagField` is where the stub built for this
// kind of image looks for the certificate table.
std::string ComposeReport(const PeImage& image, ImageView file, CertificateField tagField);

// "Intel 386", "Windows GUI": the names the report gives; "unknown" or "other" for the rest.
const char* MachineName(uint16_t machine);
const char* SubsystemName(uint16_t subsystem);

// A certificate table lies within the file, beyond its end, or there is none.
enum class SignatureState { None, Present, Broken };
SignatureState SignatureStateOf(const PeImage& image, ImageView file);

// The tag as the stub built for this kind of image reads it (`text`, up to its first NUL),
// one the stub ignores (a blank or a double quote in it, or a length of 65535), or none.
enum class TagState { None, Present, Ignored };
TagState ReadTagState(ImageView file, CertificateField tagField, std::string& text);

// The signature and tag lines alone.
std::string DescribeSignature(const PeImage& image, ImageView file);
std::string DescribeTag(ImageView file, CertificateField tagField);

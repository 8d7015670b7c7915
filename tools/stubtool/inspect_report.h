#pragma once
// The inspector's report on one PE file: headers, resources, the stub's strings, manifest,
// icon and payload records, the signature and the installer tag, as lines of UTF-8 text.
#include <string>

#include "tag/tag_parser.h"
#include "tools/stubtool/inspect_pe.h"

// `image` is what ReadPeImage read from `file`; `tagField` is where the stub built for this
// kind of image looks for the certificate table.
std::string ComposeReport(const PeImage& image, ImageView file, CertificateField tagField);

// The signature and tag lines alone.
std::string DescribeSignature(const PeImage& image, ImageView file);
std::string DescribeTag(ImageView file, CertificateField tagField);
